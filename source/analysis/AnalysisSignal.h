#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace crv
{

/** Where a signal at the analysis rate can be kept instead of memory (an hour of it is 0.46 GB):
    written once from its start, then read back anywhere. Once written, reads may come from
    several threads at once (the tracks of one take share the primary's). */
struct SignalStore
{
    virtual ~SignalStore() = default;

    /** Appends count values; false when they could not be kept. */
    virtual bool append (const double* values, size_t count) = 0;

    /** Reads values first .. first + count - 1 of what was appended into into; false when they
        could not be read. */
    virtual bool read (size_t first, size_t count, double* into) = 0;

    /** How many values a reader holds at once. */
    virtual size_t readerBlock() const { return size_t (1) << 16; }
};

/** Makes one store per signal; an empty function, or one that gives none, keeps the signals in
    memory. */
using SignalStores = std::function<std::unique_ptr<SignalStore>()>;

/** A signal at the analysis rate: in memory, or in a store with only a reader's block of it in
    memory. Either way a read gives the values that were written, to the last bit. */
class AnalysisSignal
{
public:
    AnalysisSignal() = default;
    explicit AnalysisSignal (std::unique_ptr<SignalStore> keptIn) : store (std::move (keptIn)) {}

    AnalysisSignal (AnalysisSignal&&) = default;
    AnalysisSignal& operator= (AnalysisSignal&&) = default;

    /** Appends one value; values go to the store a block at a time. */
    void push (double value)
    {
        if (store == nullptr)
        {
            values.push_back (value);
            return;
        }
        pending.push_back (value);
        if (pending.size() >= pendingBlock)
            flush();
    }

    /** Hands the values still pending to the store; call once the last value is pushed. */
    void finish();

    /** Makes room for count values in memory (nothing with a store). */
    void reserve (size_t count)
    {
        if (store == nullptr)
            values.reserve (count);
    }

    size_t size() const noexcept { return store == nullptr ? values.size() : stored + pending.size(); }

    /** True once the store refused values. */
    bool failed() const noexcept { return storeFailed; }

    bool inMemory() const noexcept { return store == nullptr; }
    const double* memory() const noexcept { return values.data(); }

    /** One value (slow with a store: a read of its own). */
    double operator[] (size_t index) const;

    /** Reads values first .. first + count - 1 (within the signal) into into; false when the
        store could not give them (into then holds zeros). Thread-safe once written. */
    bool read (size_t first, size_t count, double* into) const;

    size_t readerBlock() const noexcept { return store != nullptr ? store->readerBlock() : 0; }

private:
    void flush();

    static constexpr size_t pendingBlock = size_t (1) << 15;

    std::vector<double> values;          // the whole signal, without a store
    std::unique_ptr<SignalStore> store;
    std::vector<double> pending;         // pushed, not yet in the store
    size_t stored = 0;
    bool storeFailed = false;
};

/** One analysis's view of a signal: read in place from memory, or through a block that moves
    with the reads. Private to one thread. */
class SignalReader
{
public:
    SignalReader() = default;
    explicit SignalReader (const AnalysisSignal& signalToRead) : signal (&signalToRead) {}

    /** Values first .. last (within the signal, first <= last): a pointer p with p[i - first] the
        value at i. */
    const double* cover (size_t first, size_t last)
    {
        if (signal->inMemory())
            return signal->memory() + first;
        if (first >= start && last < start + block.size())
            return block.data() + (first - start);
        return load (first, last);
    }

    size_t size() const noexcept { return signal != nullptr ? signal->size() : 0; }

    bool reads (const AnalysisSignal& other) const noexcept { return signal == &other; }

    /** True once a block could not be read (its values then read as zeros). */
    bool failed() const noexcept { return readFailed; }

private:
    const double* load (size_t first, size_t last);

    const AnalysisSignal* signal = nullptr;
    std::vector<double> block;
    size_t start = 0;
    bool readFailed = false;
};

} // namespace crv

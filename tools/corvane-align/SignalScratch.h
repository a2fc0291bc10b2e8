#pragma once

#include "AnalysisSignal.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace crv::align
{

/** A signal at the analysis rate kept in a hidden scratch file beside an output instead of in
    memory (an hour of it is 0.46 GB): raw doubles, appended, then read back by blocks. Reads are
    serialised, so the tracks of one take can share one. The file is deleted with this object. */
class SignalScratch : public SignalStore
{
public:
    /** failed, when given, is set once a write is refused (a full disk). */
    explicit SignalScratch (const juce::File& output, std::atomic<bool>* failed = nullptr);
    ~SignalScratch() override;

    SignalScratch (const SignalScratch&) = delete;
    SignalScratch& operator= (const SignalScratch&) = delete;

    bool append (const double* values, size_t count) override;
    bool read (size_t first, size_t count, double* into) override;

    /** The scratch files of signals for output: each makes one more beside it. */
    static SignalStores beside (const juce::File& output, std::atomic<bool>* failed = nullptr);

private:
    juce::File file;
    std::atomic<bool>* writeFailed;
    std::mutex lock;
    size_t written = 0;
    std::unique_ptr<juce::FileOutputStream> out;
    std::unique_ptr<juce::FileInputStream> in;
};

} // namespace crv::align

/*
 * Moves a signal's values between memory and an optional store. With a store, values collect in
 * pending and leave in blocks, so finish must follow the last push before reads can reach the
 * tail. SignalReader::load refills one block around each read it cannot serve.
 */
#include "AnalysisSignal.h"

#include <algorithm>

namespace crv
{

void AnalysisSignal::flush()
{
    if (pending.empty())
        return;
    if (! storeFailed && ! store->append (pending.data(), pending.size()))
        storeFailed = true;
    // Counts refused values too, so size() still matches what was pushed after a failure.
    stored += pending.size();
    pending.clear();
}

void AnalysisSignal::finish()
{
    if (store == nullptr)
        return;
    flush();
    pending.shrink_to_fit();
}

double AnalysisSignal::operator[] (size_t index) const
{
    double value = 0.0;
    read (index, 1, &value);
    return value;
}

bool AnalysisSignal::read (size_t first, size_t count, double* into) const
{
    if (store == nullptr)
    {
        std::copy (values.begin() + (std::ptrdiff_t) first, values.begin() + (std::ptrdiff_t) (first + count), into);
        return true;
    }
    if (! storeFailed && store->read (first, count, into))
        return true;
    std::fill (into, into + count, 0.0);
    return false;
}

const double* SignalReader::load (size_t first, size_t last)
{
    // Most reads move forwards along the take; a few look back a little (a jump, a second look).
    const size_t length = signal->size();
    const size_t wanted = last - first + 1;
    const size_t blockSize = std::max (signal->readerBlock(), wanted);
    // Only an eighth of the spare room goes behind first, so last still fits: 65536 with 36 wanted
    // gives 8187.
    const size_t back = std::min (first, (blockSize - wanted) / 8);
    start = first - back;
    block.resize (std::min (blockSize, length - start));
    if (! signal->read (start, block.size(), block.data()))
        readFailed = true;
    return block.data() + (first - start);
}

} // namespace crv

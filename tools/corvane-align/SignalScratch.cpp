/*
 * Spools doubles to a temporary file on disk and serves them back by position. The object has two
 * phases, writing through the output stream and then reading through the input stream, and the
 * first read that passes its range check ends the writing for good. One mutex covers both streams
 * and the count of values written.
 */
#include "SignalScratch.h"
#include "Platform.h"

#include <algorithm>

namespace crv::align
{

SignalScratch::SignalScratch (const juce::File& output, std::atomic<bool>* failed) : writeFailed (failed)
{
    // Hidden, unique to this process, like the render scratch; a killed run's are taken away by
    // the next run over the same outputs.
    file = platform::createHiddenBeside (output, ".signal");
    out = std::make_unique<juce::FileOutputStream> (file);
    if (! out->openedOk())
        out.reset();
}

SignalScratch::~SignalScratch()
{
    // The streams are closed first because some platforms, Windows among them, refuse to delete a
    // file that is still open.
    in.reset();
    out.reset();
    file.deleteFile();
}

bool SignalScratch::append (const double* values, size_t count)
{
    const std::lock_guard<std::mutex> guard (lock);
    // An append after reading has begun is refused like a failed write, flag included. Dropping
    // the stream makes every later append fail too, and if no read has begun yet, none can
    // succeed, so a signal with a gap is not served.
    if (out == nullptr || in != nullptr || ! out->write (values, count * sizeof (double)) || ! out->getStatus().wasOk())
    {
        out.reset();
        if (writeFailed != nullptr)
            *writeFailed = true;
        return false;
    }
    written += count;
    return true;
}

bool SignalScratch::read (size_t first, size_t count, double* into)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Subtracting instead of adding first and count keeps a huge count from wrapping round: with
    // 100 values written, first 90 and count 20 compares 20 with 10 and is refused.
    if (first > written || count > written - first)
        return false;
    if (in == nullptr)
    {
        // Everything is written before the first read.
        if (out == nullptr)
            return false;
        // Buffered bytes may reach the disk only here, so the status is checked after the flush
        // and before the file is opened for reading.
        out->flush();
        const bool flushed = out->getStatus().wasOk();
        out.reset();
        if (! flushed)
            return false;
        in = std::make_unique<juce::FileInputStream> (file);
    }
    if (! in->openedOk() || ! in->setPosition ((juce::int64) (first * sizeof (double))))
        return false;
    auto* bytes = reinterpret_cast<char*> (into);
    for (size_t left = count * sizeof (double); left > 0;)
    {
        // The stream takes its length as an int, so a large request is read in parts of at most 16
        // MiB (2,097,152 doubles).
        const int part = (int) std::min<size_t> (left, size_t (1) << 24);
        if (in->read (bytes, part) != part)
            return false;
        bytes += part;
        left -= (size_t) part;
    }
    return true;
}

SignalStores SignalScratch::beside (const juce::File& output, std::atomic<bool>* failed)
{
    return [output, failed]() -> std::unique_ptr<SignalStore> { return std::make_unique<SignalScratch> (output, failed); };
}

} // namespace crv::align

/*
 * Converts correction lists to and from the archive's bytes. Writing sends each field through one
 * batching buffer, and the output is complete only after the closing flush. Reading takes the
 * fields straight from the stream in the same order, checks counts and sizes before acting on
 * them, and carries one running audio total through all entries. Both directions stop at the first
 * failure: the reader then returns nothing at all, while the writer may already have put part of
 * the archive into the stream.
 */
#include "AraArchive.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace crv::AraArchive
{

namespace
{
    /** Gathers the archive into large writes: every write is a call into the host, and an
        archive of many short corrections would otherwise cost several calls per correction. */
    class BatchedWriter
    {
    public:
        // The reserve covers the fullest batch, so the inserts in write never reallocate. The
        // destination is held by reference and must outlive this object. No destructor flushes, so
        // the user of this class must call flush at the end.
        explicit BatchedWriter (juce::OutputStream& destination) : out (destination) { batch.reserve (capacity); }

        /** Every write but the last is exactly `capacity` long, whatever the pieces. */
        bool write (const void* data, size_t size)
        {
            const auto* bytes = static_cast<const char*> (data);
            while (size > 0)
            {
                // Taken only with an empty batch, since pending bytes must reach the stream first.
                // With nothing pending, 2.5 MiB leaves as two direct writes of 1 MiB and the last
                // 0.5 MiB goes into the batch.
                if (batch.empty() && size >= capacity)
                {
                    // A long run of samples goes straight on, without the copy.
                    if (! out.write (bytes, capacity))
                        return false;
                    bytes += capacity;
                    size -= capacity;
                    continue;
                }
                // A piece may be split across two batches. With 1,048,000 bytes pending, a piece
                // of 1,000 gives 576 to fill and flush the batch, and the other 424 start the next
                // one.
                const size_t n = std::min (size, capacity - batch.size());
                batch.insert (batch.end(), bytes, bytes + n);
                bytes += n;
                size -= n;
                if (batch.size() == capacity && ! flush())
                    return false;
            }
            return true;
        }

        bool writeInt (int32_t value)
        {
            const auto bits = juce::ByteOrder::swapIfBigEndian ((uint32_t) value);
            return write (&bits, 4);
        }

        bool writeDouble (double value)
        {
            uint64_t bits;
            std::memcpy (&bits, &value, 8);
            bits = juce::ByteOrder::swapIfBigEndian (bits);
            return write (&bits, 8);
        }

        bool writeString (const char* text)
        {
            const auto* bytes = text != nullptr ? text : "";
            // The extra byte is the closing zero, by which readString finds the end. A null text
            // becomes that zero alone.
            return write (bytes, std::strlen (bytes) + 1);
        }

        /** Samples as little-endian float32. */
        bool writeFloats (const float* samples, int count)
        {
           #if JUCE_LITTLE_ENDIAN
            return write (samples, (size_t) count * sizeof (float));
           #else
            for (int i = 0; i < count; ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, samples + i, 4);
                bits = juce::ByteOrder::swap (bits);
                if (! write (&bits, 4))
                    return false;
            }
            return true;
           #endif
        }

        bool flush()
        {
            if (batch.empty())
                return true;
            // The batch is emptied even when the write fails, so a failed flush cannot be retried;
            // callers pass the false on and give up.
            const bool written = out.write (batch.data(), batch.size());
            batch.clear();
            return written;
        }

    private:
        static constexpr size_t capacity = 1 << 20;
        juce::OutputStream& out;
        std::vector<char> batch;
    };

    /** Reads exactly size bytes; false on a short read. */
    bool readExactly (juce::InputStream& in, void* destination, size_t size)
    {
        auto* bytes = static_cast<char*> (destination);
        while (size > 0)
        {
            // The stream's read takes an int count, so a larger request is split into chunks of at
            // most 1 GiB. A size of zero succeeds without touching the stream, which is how a
            // segment with no samples passes.
            const int chunk = (int) std::min<size_t> (size, 1 << 30);
            const int got = in.read (bytes, chunk);
            if (got != chunk)
                return false;
            bytes += got;
            size -= (size_t) got;
        }
        return true;
    }

    bool readInt32 (juce::InputStream& in, int32_t& value)
    {
        char bytes[4];
        if (! readExactly (in, bytes, 4))
            return false;
        value = (int32_t) juce::ByteOrder::littleEndianInt (bytes);
        return true;
    }

    bool readFloat64 (juce::InputStream& in, double& value)
    {
        char bytes[8];
        if (! readExactly (in, bytes, 8))
            return false;
        const auto bits = juce::ByteOrder::littleEndianInt64 (bytes);
        std::memcpy (&value, &bits, 8);
        return true;
    }

    /** A zero-terminated string; a string without its zero before the end is a short read. */
    bool readString (juce::InputStream& in, std::string& text)
    {
        text.clear();
        for (;;)
        {
            char c;
            if (in.read (&c, 1) != 1)
                return false;
            if (c == 0)
                return true;
            text.push_back (c);
        }
    }

    /** One segment by the archive's rules; false on any violation or short read. */
    bool readSegment (juce::InputStream& in, CorrectionSegment& segment, int64_t& audioBytes)
    {
        double start = 0.0, rate = 0.0;
        int32_t channels = 0, samples = 0;

        // The fields must be read in the order write emits them: start, rate, channels, samples.
        if (! readFloat64 (in, start) || ! std::isfinite (start))
            return false;
        // The finite test is needed beside the range, because NaN would pass both comparisons.
        if (! readFloat64 (in, rate) || ! std::isfinite (rate) || rate < 8000.0 || rate > 384000.0)
            return false;
        if (! readInt32 (in, channels) || (channels != 1 && channels != 2))
            return false;
        // At most ten minutes at the segment's own rate: 28,800,000 samples at 48000 Hz. The rate
        // has been checked by now, so the product is at most 230,400,000 and fits an int.
        if (! readInt32 (in, samples) || samples < 0 || samples > (int) (rate * 600.0))
            return false;

        // One stereo second at 48000 Hz is 2 * 48000 * 4 = 384,000 bytes. The total belongs to the
        // caller and runs over every entry, so the limit holds for the whole archive and not for
        // one segment.
        const auto bytes = (int64_t) channels * samples * 4;
        audioBytes += bytes;
        if (audioBytes > maximumAudioBytes)
            return false;
        // A stream that cannot hold the samples is truncated: refuse it before allocating.
        if (const auto remaining = in.getNumBytesRemaining(); remaining >= 0 && remaining < bytes)
            return false;

        segment.start = start;
        segment.sampleRate = rate;
        segment.audio.setSize (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* data = segment.audio.getWritePointer (ch);
            if (! readExactly (in, data, (size_t) samples * 4))
                return false;

            // The samples are converted in place. Their bits move through an integer, so no value
            // is used as a float before it is in native byte order. A single NaN or infinity
            // refuses the archive.
            for (int i = 0; i < samples; ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, data + i, 4);
                bits = juce::ByteOrder::swapIfBigEndian (bits);
                std::memcpy (data + i, &bits, 4);
                if (! std::isfinite (data[i]))
                    return false;
            }
        }
        return true;
    }
}

std::optional<std::vector<Entry>> read (juce::InputStream& input)
{
    int32_t archiveTag = 0, count = 0;
    if (! readInt32 (input, archiveTag) || archiveTag != tag)
        return std::nullopt;
    // The cast lets one comparison refuse negative counts too: -1 becomes 4,294,967,295.
    if (! readInt32 (input, count) || (uint32_t) count > maximumEntries)
        return std::nullopt;

    std::vector<Entry> entries;
    int64_t audioBytes = 0;
    for (int32_t n = 0; n < count; ++n)
    {
        Entry entry;
        int32_t segmentCount = 0;
        if (! readString (input, entry.persistentID))
            return std::nullopt;
        if (! readInt32 (input, segmentCount) || (uint32_t) segmentCount > maximumEntries)
            return std::nullopt;

        // The count is bounded by the check above, so a damaged archive cannot ask for a huge
        // reservation here.
        entry.segments.reserve ((size_t) segmentCount);
        for (int32_t k = 0; k < segmentCount; ++k)
        {
            CorrectionSegment segment;
            if (! readSegment (input, segment, audioBytes))
                return std::nullopt;
            entry.segments.push_back (std::move (segment));
        }
        entries.push_back (std::move (entry));
    }
    // Bytes after the last entry stay unread and are not an error.
    return entries;
}

bool write (juce::OutputStream& output, const std::vector<std::pair<std::string, const SegmentList*>>& entries)
{
    BatchedWriter out (output);
    if (! out.writeInt (tag) || ! out.writeInt ((int32_t) entries.size()))
        return false;

    for (const auto& [persistentID, segments] : entries)
    {
        if (! out.writeString (persistentID.c_str()))
            return false;
        if (! out.writeInt (segments != nullptr ? (int32_t) segments->size() : 0))
            return false;
        if (segments == nullptr)
            continue;

        for (const auto& segment : *segments)
        {
            if (! out.writeDouble (segment.start) || ! out.writeDouble (segment.sampleRate)
                || ! out.writeInt (segment.audio.getNumChannels())
                || ! out.writeInt (segment.audio.getNumSamples()))
                return false;

            for (int ch = 0; ch < segment.audio.getNumChannels(); ++ch)
                if (! out.writeFloats (segment.audio.getReadPointer (ch), segment.audio.getNumSamples()))
                    return false;
        }
    }
    // Sends the remainder that never filled a batch; a small archive reaches the stream only here.
    return out.flush();
}

} // namespace crv::AraArchive

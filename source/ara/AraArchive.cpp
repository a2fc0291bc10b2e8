/*
 * Turns lists of corrected audio segments into a byte stream and back. Reading checks each count
 * and size before any storage is sized by it, and gives up on the whole archive at the first
 * violation, so a caller gets all the entries or none. The read helpers consume the stream
 * strictly in order, so read and write must keep the same sequence of fields.
 */
#include "AraArchive.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace crv::AraArchive
{

namespace
{
    // A null text writes just the closing zero, which reads back as an empty string.
    bool writeString (juce::OutputStream& out, const char* text)
    {
        const auto* bytes = text != nullptr ? text : "";
        return out.write (bytes, std::strlen (bytes) + 1);
    }

    /** Samples as little-endian float32, in large writes: every write is a call into the host. */
    bool writeFloats (juce::OutputStream& out, const float* samples, int count)
    {
        constexpr int chunk = 1 << 18;   // samples per write: 1 MiB
       #if JUCE_LITTLE_ENDIAN
        for (int done = 0; done < count; done += chunk)
            if (! out.write (samples + done, (size_t) std::min (chunk, count - done) * sizeof (float)))
                return false;
       #else
        // Swapping goes through a buffer of its own, reused for each chunk, so the caller's
        // samples stay untouched.
        std::vector<uint32_t> swapped ((size_t) std::min (chunk, count));
        for (int done = 0; done < count; done += chunk)
        {
            const int n = std::min (chunk, count - done);
            for (int i = 0; i < n; ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, samples + done + i, 4);
                swapped[(size_t) i] = juce::ByteOrder::swap (bits);
            }
            if (! out.write (swapped.data(), (size_t) n * 4))
                return false;
        }
       #endif
        return true;
    }

    /** Reads exactly size bytes; false on a short read. */
    bool readExactly (juce::InputStream& in, void* destination, size_t size)
    {
        auto* bytes = static_cast<char*> (destination);
        while (size > 0)
        {
            // InputStream::read takes an int, so larger requests are split; anything less than the
            // full chunk counts as a short read.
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
            // The zero is consumed but not kept, which leaves the stream at the next field.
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

        if (! readFloat64 (in, start) || ! std::isfinite (start))
            return false;
        // NaN would pass both range comparisons, so the finite test has to stay.
        if (! readFloat64 (in, rate) || ! std::isfinite (rate) || rate < 8000.0 || rate > 384000.0)
            return false;
        if (! readInt32 (in, channels) || (channels != 1 && channels != 2))
            return false;
        // Caps a segment at ten minutes: at 48000 Hz that is 28,800,000 samples. At the highest
        // permitted rate the product is 230,400,000, which still fits an int.
        if (! readInt32 (in, samples) || samples < 0 || samples > (int) (rate * 600.0))
            return false;

        const auto bytes = (int64_t) channels * samples * 4;
        // The total runs over the whole archive, not one segment. Ten minutes of 48000 Hz stereo
        // take 230,400,000 bytes, so two such segments fit under the limit and a third is refused.
        audioBytes += bytes;
        if (audioBytes > maximumAudioBytes)
            return false;
        // A stream that cannot hold the samples is truncated: refuse it before allocating.
        if (const auto remaining = in.getNumBytesRemaining(); remaining >= 0 && remaining < bytes)
            return false;

        // A stream of unknown length reports a negative remainder and skips the check above; if it
        // is truncated, readExactly fails below instead.
        segment.start = start;
        segment.sampleRate = rate;
        segment.audio.setSize (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* data = segment.audio.getWritePointer (ch);
            if (! readExactly (in, data, (size_t) samples * 4))
                return false;

            for (int i = 0; i < samples; ++i)
            {
                // Samples are converted in place to the machine's byte order, which must come
                // before the finite test. A single NaN or infinity rejects the whole archive.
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
    // The unsigned cast folds negative counts into the upper limit: -1 becomes 4294967295 and is
    // refused.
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

        // The check above bounds this at 10000, so a wrong count cannot ask for a huge
        // reservation.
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
    // Bytes after the last entry are neither read nor treated as an error.
    return entries;
}

// Nothing is rolled back on failure, so false can leave part of an archive in the stream.
bool write (juce::OutputStream& output, const std::vector<std::pair<std::string, const SegmentList*>>& entries)
{
    if (! output.writeInt (tag) || ! output.writeInt ((int) entries.size()))
        return false;

    for (const auto& [persistentID, segments] : entries)
    {
        if (! writeString (output, persistentID.c_str()))
            return false;
        // A null list and an empty one give the same bytes, and both read back as an empty list.
        // The entry cannot be left out, because the count written first includes it.
        if (! output.writeInt (segments != nullptr ? (int) segments->size() : 0))
            return false;
        if (segments == nullptr)
            continue;

        for (const auto& segment : *segments)
        {
            if (! output.writeDouble (segment.start) || ! output.writeDouble (segment.sampleRate)
                || ! output.writeInt (segment.audio.getNumChannels())
                || ! output.writeInt (segment.audio.getNumSamples()))
                return false;

            for (int ch = 0; ch < segment.audio.getNumChannels(); ++ch)
                if (! writeFloats (output, segment.audio.getReadPointer (ch), segment.audio.getNumSamples()))
                    return false;
        }
    }
    return true;
}

} // namespace crv::AraArchive

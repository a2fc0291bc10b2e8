/*
 * Turns settings, the primary track name and optional corrections into one flat block of bytes,
 * and parses such a block back under strict checks. Writing and reading follow the same field
 * order, so a field added on one side must be added on the other and in the size that canStore
 * adds up. A block holds a header, then the entries with their audio, then a details section with
 * names, figures and delay curves. The reader works through a cursor whose first failed read
 * sticks, and any failed check discards the whole content instead of returning part of it.
 */
#include "StateBlob.h"

#include <cmath>
#include <cstring>

namespace crv::StateBlob
{

// Does no checking of its own: a null target is written with rate 0, which the reader refuses, so
// corrections should pass canStore first. A null pointer and an empty vector give different bytes
// (flag 0, or flag 1 and a count of 0), yet both read back as no corrections.
void write (juce::MemoryBlock& dest, const AnalysisSettings& settings, const juce::String& primaryTrack,
            const std::vector<AlignmentResult>* corrections)
{
    juce::MemoryOutputStream out;
    out.writeInt (magic);
    out.writeInt (version);
    out.writeDouble (settings.range);
    out.writeBool (settings.phase);
    out.writeInt (settings.polarity);
    out.writeString (primaryTrack);
    out.writeBool (corrections != nullptr);

    if (corrections != nullptr)
    {
        out.writeInt ((int) corrections->size());

        for (const auto& result : *corrections)
        {
            // The error string comes first because it decides the shape of the entry. A non-empty
            // one ends the entry there; an empty one, a single zero byte, announces position,
            // rate, dimensions and samples.
            out.writeString (result.error);
            if (result.error.isNotEmpty())
                continue;

            const auto& audio = result.rendered;
            out.writeDouble (result.target != nullptr ? result.target->position : 0.0);
            out.writeDouble (result.target != nullptr ? result.target->sampleRate : 0.0);
            out.writeInt (audio.getNumChannels());
            out.writeInt (audio.getNumSamples());

            // Samples go out channel after channel, not interleaved, and readCorrection fills its
            // buffer in that order. One second of stereo at 48000 Hz takes 2 x 48000 x 4 = 384000
            // bytes.
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                for (int i = 0; i < audio.getNumSamples(); ++i)
                    out.writeFloat (audio.getSample (ch, i));
        }

        // The section has no count of its own: it holds one record for each correction in entry
        // order, refused ones included, so the reader pairs them by index.
        out.writeInt (detailsMagic);
        out.writeInt (detailsVersion);
        for (const auto& result : *corrections)
        {
            const auto* clip = result.target.get();
            out.writeString (clip != nullptr ? clip->name : juce::String());
            out.writeString (clip != nullptr ? clip->trackLabel : juce::String());
            out.writeString (result.accepted_by);
            out.writeDouble (result.confidence);
            out.writeDouble (result.coverage);
            out.writeDouble (result.gain_db);
            out.writeDouble (result.max_rotation);
            out.writeInt (result.sign);
            out.writeDouble (result.before.comb);
            out.writeDouble (result.after.comb);
            out.writeInt ((int) result.points.size());
            for (const auto& point : result.points)
            {
                out.writeDouble (point.time);
                out.writeDouble (point.delay);
            }
        }
    }

    dest.replaceAll (out.getData(), out.getDataSize());
}

namespace
{
    /** The rules an entry of a correction must follow, shared by the writer's check and the reader. */
    bool isStorableEntry (double position, double sampleRate, int channels, int samples) noexcept
    {
        // The rate is tested before it is multiplied, so the cast to int stays in range: at most
        // 384000 x 30 = 11520000 samples. At 48000 Hz the limit is 1440000.
        return std::isfinite (position) && isStorableRate (sampleRate)
            && (channels == 1 || channels == 2)
            && samples >= 1 && samples <= (int) (sampleRate * 30.0);
    }

    // One NaN or infinite sample makes the reader refuse the whole blob, so canStore looks for
    // them before anything is written.
    bool allFinite (const juce::AudioBuffer<float>& audio) noexcept
    {
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        {
            const auto* samples = audio.getReadPointer (ch);
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (! std::isfinite (samples[i]))
                    return false;
        }
        return true;
    }
}

bool isStorableRate (double sampleRate) noexcept
{
    // Both limits are inclusive. Reader and canStore share this test through isStorableEntry, so a
    // changed limit applies to both at once.
    return std::isfinite (sampleRate) && sampleRate >= 8000.0 && sampleRate <= 384000.0;
}

// Adds up the size that write would produce without building the blob, stopping at the first entry
// that breaks a rule. Each term stands for a field in write, and the lone + 1 beside a string's
// length is its terminating zero.
bool canStore (const std::vector<AlignmentResult>& corrections, const juce::String& primaryTrack) noexcept
{
    if (corrections.size() > (size_t) maximumResults)
        return false;

    // magic, version, range, phase, polarity, primary and its zero, flag, count
    size_t size = 4 + 4 + 8 + 1 + 4 + primaryTrack.getNumBytesAsUTF8() + 1 + 1 + 4;

    for (const auto& result : corrections)
    {
        size += result.error.getNumBytesAsUTF8() + 1;
        if (result.error.isNotEmpty())
            continue;

        const auto& audio = result.rendered;
        // An accepted result takes its position and rate from its target, so a null target cannot
        // be stored. The cheap checks run first and the scan over all samples last.
        if (result.target == nullptr
            || ! isStorableEntry (result.target->position, result.target->sampleRate,
                                  audio.getNumChannels(), audio.getNumSamples())
            || ! allFinite (audio))
            return false;

        size += 8 + 8 + 4 + 4 + (size_t) audio.getNumChannels() * (size_t) audio.getNumSamples() * 4;
    }

    size += 8;   // the details section
    // Runs over refused results too, since they also get a record. The fixed part is 3 string
    // zeros, 6 doubles, the sign and the point count: 3 + 48 + 4 + 4 = 59 bytes, plus 16 for each
    // delay point.
    for (const auto& result : corrections)
    {
        if (result.points.size() > (size_t) maximumDetailPoints)
            return false;
        size += (result.target != nullptr ? result.target->name.getNumBytesAsUTF8() + result.target->trackLabel.getNumBytesAsUTF8() : 0)
              + result.accepted_by.getNumBytesAsUTF8() + 3 + 6 * 8 + 4 + 4 + result.points.size() * 16;
    }

    // The total can exceed the limit although each entry is valid: 30 s of stereo at 384000 Hz
    // takes 92160000 bytes, so two such entries fit and a third does not.
    return size <= maximumSize;
}

namespace
{
    /** Bounds-checked little-endian reads; any read past the end marks the reader failed. */
    class Reader
    {
    public:
        // Keeps only a pointer to the data, which must outlive the reader. Once broken is set,
        // later reads return zero, false or an empty string, so callers may read several fields
        // and test failed() once, before trusting the values.
        Reader (const void* data, size_t size) : bytes (static_cast<const uint8_t*> (data)), end (size) {}

        bool failed() const noexcept { return broken; }
        // Reports 0 after a failure, so a size check against it also fails for any non-empty
        // demand.
        size_t remaining() const noexcept { return broken ? 0 : end - offset; }

        int32_t int32()
        {
            uint32_t raw = 0;
            // take has already moved the offset past the field, hence the step back by 4. On
            // failure raw stays 0 and the data is not touched.
            if (take (4))
                raw = juce::ByteOrder::littleEndianInt (bytes + offset - 4);
            return (int32_t) raw;
        }

        double float64()
        {
            uint64_t raw = 0;
            if (take (8))
                raw = juce::ByteOrder::littleEndianInt64 (bytes + offset - 8);
            double value;
            // Copying the bits keeps the exact value, NaN and infinity included, so callers must
            // test with isfinite.
            std::memcpy (&value, &raw, sizeof value);
            return value;
        }

        float float32()
        {
            const auto raw = (uint32_t) int32();
            float value;
            std::memcpy (&value, &raw, sizeof value);
            return value;
        }

        bool boolean()
        {
            return take (1) && bytes[offset - 1] != 0;
        }

        juce::String string()
        {
            if (broken)
                return {};

            const auto* start = bytes + offset;
            // The search stops at the end of the data, so a string without its zero byte fails
            // instead of running on. At the very end the length is 0 and nothing is found.
            const auto* zero = static_cast<const uint8_t*> (std::memchr (start, 0, end - offset));
            if (zero == nullptr)
            {
                broken = true;
                return {};
            }

            const auto length = (size_t) (zero - start);
            offset += length + 1;

            if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (start), (int) length))
            {
                broken = true;
                return {};
            }

            auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (start), (int) length);

            // The validity check lets overlong forms through; such a string would not be written
            // back byte for byte, and the next save would lose its terminating zero.
            if (text.getNumBytesAsUTF8() != length || std::memcmp (text.toRawUTF8(), start, length) != 0)
            {
                broken = true;
                return {};
            }

            return text;
        }

    private:
        bool take (size_t count)
        {
            // Compares with what is left instead of adding count to offset, which could wrap.
            // offset never passes end, so the subtraction cannot go below zero.
            if (broken || end - offset < count)
            {
                broken = true;
                return false;
            }
            offset += count;
            return true;
        }

        const uint8_t* bytes;
        size_t end, offset = 0;
        bool broken = false;
    };

    // Reads one entry as write laid it out. A refused entry succeeds with only its error set and
    // target still null; readDetails relies on that null later.
    bool readCorrection (Reader& in, AlignmentResult& result)
    {
        result.error = in.string();
        if (in.failed() || result.error.isNotEmpty())
            return ! in.failed();

        auto clip = std::make_shared<Clip>();
        clip->position = in.float64();
        clip->sampleRate = in.float64();
        const int channels = in.int32();
        const int samples = in.int32();

        // The order matters: isStorableEntry limits channels and samples first, so the product has
        // no negative factor and cannot overflow. Only then is it compared with the bytes left,
        // which keeps a forged count from causing a large allocation.
        if (in.failed() || ! isStorableEntry (clip->position, clip->sampleRate, channels, samples)
            || in.remaining() < (size_t) channels * (size_t) samples * 4)
            return false;

        result.rendered.setSize (channels, samples);

        for (int ch = 0; ch < channels; ++ch)
        {
            auto* dest = result.rendered.getWritePointer (ch);
            for (int i = 0; i < samples; ++i)
            {
                dest[i] = in.float32();
                if (! std::isfinite (dest[i]))
                    return false;
            }
        }

        result.target = std::move (clip);
        return ! in.failed();
    }

    /** Reads the details section into the corrections; false when it is there but malformed.
        Without it (a blob of an older writer) the corrections stay as the entries made them. */
    bool readDetails (Reader& in, std::vector<AlignmentResult>& corrections)
    {
        // A blob that ends after its entries is complete, so this is success with no names or
        // figures filled in.
        if (in.remaining() < 4)
            return true;
        if (in.int32() != detailsMagic)
            return true;   // bytes of a later kind, which this reader skips
        // An unknown tag is skipped, but a known tag with another version refuses the whole blob,
        // because read treats false as malformed.
        if (in.int32() != detailsVersion)
            return false;

        struct Detail
        {
            juce::String name, trackLabel, acceptedBy;
            double confidence, coverage, gain, rotation, combBefore, combAfter;
            int sign;
            std::vector<DelayPoint> points;
        };
        // Records are collected here first and moved into the corrections only after all of them
        // have passed, so a failure halfway leaves the corrections unchanged.
        std::vector<Detail> details (corrections.size());

        for (auto& d : details)
        {
            d.name = in.string();
            d.trackLabel = in.string();
            d.acceptedBy = in.string();
            d.confidence = in.float64();
            d.coverage = in.float64();
            d.gain = in.float64();
            d.rotation = in.float64();
            d.sign = in.int32();
            d.combBefore = in.float64();
            d.combAfter = in.float64();
            const int count = in.int32();

            // The count is limited before the resize below. At its maximum of 200000 points a
            // record needs 3200000 more bytes, and these must be present.
            if (in.failed() || count < 0 || count > maximumDetailPoints || in.remaining() < (size_t) count * 16
                || (d.sign != 1 && d.sign != -1))
                return false;
            for (double v : { d.confidence, d.coverage, d.gain, d.rotation, d.combBefore, d.combAfter })
                if (! std::isfinite (v))
                    return false;

            d.points.resize ((size_t) count);
            for (auto& p : d.points)
            {
                p.time = in.float64();
                p.delay = in.float64();
                if (! std::isfinite (p.time) || ! std::isfinite (p.delay))
                    return false;
            }
            if (in.failed())
                return false;
        }

        for (size_t k = 0; k < corrections.size(); ++k)
        {
            auto& result = corrections[k];
            auto& d = details[k];
            if (result.target == nullptr)
                result.target = std::make_shared<Clip>();   // a refused target keeps its name
            // The names go into a copy that then replaces the target, so the clip from the entry
            // is not modified while position and rate carry over.
            auto clip = std::make_shared<Clip> (*result.target);
            clip->name = d.name;
            clip->trackLabel = d.trackLabel;
            result.target = std::move (clip);
            result.accepted_by = d.acceptedBy;
            result.confidence = d.confidence;
            result.coverage = d.coverage;
            result.gain_db = d.gain;
            result.max_rotation = d.rotation;
            result.sign = d.sign;
            result.before.comb = d.combBefore;
            result.after.comb = d.combAfter;
            result.points = std::move (d.points);
        }
        return true;
    }
}

// Checks run from cheap to costly: total size, tags, settings, then entries and details. Bytes
// left after the last part read are ignored.
std::optional<Content> read (const void* data, size_t size)
{
    if (data == nullptr || size < minimumSize || size > maximumSize)
        return std::nullopt;

    Reader in (data, size);

    if (in.int32() != magic || in.int32() != version)
        return std::nullopt;

    Content content;
    content.settings.range = in.float64();
    content.settings.phase = in.boolean();
    content.settings.polarity = in.int32();
    content.primaryTrack = in.string();

    const auto& s = content.settings;
    // The isfinite test is needed because NaN is neither below 1 nor above 100 and would pass both
    // comparisons. Range limits are inclusive.
    if (in.failed() || ! std::isfinite (s.range) || s.range < 1.0 || s.range > 100.0
        || (s.polarity != 0 && s.polarity != 1 && s.polarity != -1))
        return std::nullopt;

    if (in.boolean())
    {
        const int count = in.int32();
        if (in.failed() || count < 0 || count > maximumResults)
            return std::nullopt;

        content.corrections.resize ((size_t) count);
        for (auto& result : content.corrections)
            if (! readCorrection (in, result))
                return std::nullopt;

        if (in.failed() || ! readDetails (in, content.corrections))
            return std::nullopt;
        return content;
    }

    // A missing flag byte also reads as false and ends up here, so the failure test tells a
    // truncated blob from one without corrections.
    if (in.failed())
        return std::nullopt;

    return content;
}

} // namespace crv::StateBlob

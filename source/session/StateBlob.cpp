/*
 * Turns the plug-in's settings, primary track name and corrections into a flat byte block and
 * back. Writing streams the fields in a fixed order with no tags, so the writers, the size sums
 * and the readers must list the same fields in the same sequence. canStore and canStoreFigures add
 * up the size and apply the entry and figure rules before a write, using the same helpers that
 * read applies to incoming bytes. Reading goes through a cursor whose failure is sticky, entries
 * first and the figures section after them, and one malformed value discards the whole result.
 */
#include "StateBlob.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace crv::StateBlob
{

namespace
{
    // The count goes first as a 32-bit integer, then eight bytes per value, which is what
    // readArray expects: three values take 4 + 3 * 8 = 28 bytes.
    void writeArray (juce::MemoryOutputStream& out, const std::vector<double>& values)
    {
        out.writeInt ((int) values.size());
        for (double v : values)
            out.writeDouble (v);
    }

    // The order of this list must match spectrumArrays, which the reader walks by index. Swapping
    // two arrays in one place only would load, say, phase as coherence without any check failing.
    void writeSpectrum (juce::MemoryOutputStream& out, const SpectrumReport& s)
    {
        for (const auto* values : { &s.frequency, &s.primary, &s.target, &s.combined, &s.phase, &s.coherence, &s.difference })
            writeArray (out, *values);
    }

    // Field order here is the format: readFigures reads the same sequence and figuresSize counts
    // it. A refused result also passes through here, with empty names when it has no target, so
    // that the section keeps one record per entry.
    void writeFigures (juce::MemoryOutputStream& out, const AlignmentResult& result)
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

        // Version 2
        out.writeBool (result.worse_after);
        out.writeDouble (result.comb_take_before);
        out.writeDouble (result.comb_take_after);
        out.writeInt ((int) result.doubtful.size());
        for (const auto& stretch : result.doubtful)
        {
            out.writeDouble (stretch.start);
            out.writeDouble (stretch.end);
        }
        out.writeDouble (result.range);
        writeArray (out, result.correlation);
        writeSpectrum (out, result.before);
        writeSpectrum (out, result.after);
    }
}

// Nothing is validated here, so callers need canStore first, and canStoreFigures before asking for
// the figures. An accepted result without a target, for instance, is written with a sample rate of
// 0, which read rejects along with the whole blob.
void write (juce::MemoryBlock& dest, const AnalysisSettings& settings, const juce::String& primaryTrack,
            const std::vector<AlignmentResult>* corrections, bool withFigures)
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
            // The error string doubles as the entry's kind. A non-empty one marks a refused target
            // and ends the entry, while an empty one, a single zero byte, announces position,
            // rate, dimensions and audio.
            out.writeString (result.error);
            if (result.error.isNotEmpty())
                continue;

            const auto& audio = result.rendered;
            out.writeDouble (result.target != nullptr ? result.target->position : 0.0);
            out.writeDouble (result.target != nullptr ? result.target->sampleRate : 0.0);
            out.writeInt (audio.getNumChannels());
            out.writeInt (audio.getNumSamples());

            // Samples are stored channel after channel, not interleaved, and readCorrection fills
            // its buffer in the same order.
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                for (int i = 0; i < audio.getNumSamples(); ++i)
                    out.writeFloat (audio.getSample (ch, i));
        }

        // The section follows all entries rather than being mixed into them, so a reader that
        // stops after the last entry still gets every correction's audio.
        if (withFigures)
        {
            out.writeInt (detailsMagic);
            out.writeInt (detailsVersion);
            for (const auto& result : *corrections)
                writeFigures (out, result);
        }
    }

    dest.replaceAll (out.getData(), out.getDataSize());
}

namespace
{
    /** The rules an entry of a correction must follow, shared by the writer's check and the reader. */
    bool isStorableEntry (double position, double sampleRate, int channels, int samples) noexcept
    {
        // The rate is checked before it is multiplied, because converting a NaN or huge product to
        // int is undefined. The length limit is 30 seconds: at 48000 Hz that is 1440000 samples
        // per channel, and at the highest rate 11520000, which still fits an int.
        return std::isfinite (position) && isStorableRate (sampleRate)
            && (channels == 1 || channels == 2)
            && samples >= 1 && samples <= (int) (sampleRate * 30.0);
    }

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
    return std::isfinite (sampleRate) && sampleRate >= 8000.0 && sampleRate <= 384000.0;
}

// read repeats these limits inline for the settings it has loaded, so a change here has to be made
// there too, or saved settings could be refused on loading.
bool isStorable (const AnalysisSettings& s) noexcept
{
    return std::isfinite (s.range) && s.range >= 1.0 && s.range <= 100.0
        && (s.polarity == 0 || s.polarity == 1 || s.polarity == -1);
}

namespace
{
    bool allFinite (const std::vector<double>& values) noexcept
    {
        return std::all_of (values.begin(), values.end(), [] (double v) { return std::isfinite (v); });
    }

    /** Array k of a spectrum, in the order the section stores them. */
    template <typename Report>
    auto* spectrumArrays (Report& s, int k) noexcept
    {
        // decltype makes the element type follow the constness of Report, so one function serves
        // the const reports being checked and the mutable ones being filled. k is not checked and
        // must stay below spectrumArrayCount.
        decltype (&s.frequency) arrays[] = { &s.frequency, &s.primary, &s.target, &s.combined,
                                             &s.phase, &s.coherence, &s.difference };
        return arrays[k];
    }
    // Must equal the number of pointers in spectrumArrays; a new array also needs a place in
    // writeSpectrum, and a new section version so that older sections are not read with it.
    constexpr int spectrumArrayCount = 7;

    /** The rules a target's figures must follow, shared by the writer's check and the reader
        (which applies them to what it has read). */
    bool isStorableFigures (const AlignmentResult& r) noexcept
    {
        // Applies to refused results as well, since they get a record too: one bad figure in any
        // result makes canStoreFigures refuse the section for all of them.
        if (r.sign != 1 && r.sign != -1)
            return false;
        for (double v : { r.confidence, r.coverage, r.gain_db, r.max_rotation, r.before.comb, r.after.comb,
                          r.comb_take_before, r.comb_take_after, r.range })
            if (! std::isfinite (v))
                return false;

        if (r.points.size() > (size_t) maximumDetailPoints || r.doubtful.size() > (size_t) maximumDetailPoints
            || r.correlation.size() > (size_t) maximumFigureValues || ! allFinite (r.correlation))
            return false;
        for (const auto& p : r.points)
            if (! std::isfinite (p.time) || ! std::isfinite (p.delay))
                return false;
        for (const auto& d : r.doubtful)
            if (! std::isfinite (d.start) || ! std::isfinite (d.end))
                return false;

        for (const auto* report : { &r.before, &r.after })
            for (int k = 0; k < spectrumArrayCount; ++k)
            {
                const auto& values = *spectrumArrays (*report, k);
                if (values.size() > (size_t) maximumFigureValues || ! allFinite (values))
                    return false;
            }
        return true;
    }

    // Mirrors writeFigures byte for byte. The 3 is the zero bytes of the three strings, 6 * 8 the
    // leading doubles, then the sign and the point count. A result with no names, points,
    // stretches or arrays comes to 59 + 33 + 14 * 4 = 148 bytes.
    size_t figuresSize (const AlignmentResult& r) noexcept
    {
        size_t size = (r.target != nullptr ? r.target->name.getNumBytesAsUTF8() + r.target->trackLabel.getNumBytesAsUTF8() : 0)
                    + r.accepted_by.getNumBytesAsUTF8() + 3 + 6 * 8 + 4 + 4 + r.points.size() * 16;
        size += 1 + 2 * 8 + 4 + r.doubtful.size() * 16 + 8 + 4 + r.correlation.size() * 8;
        for (const auto* report : { &r.before, &r.after })
            for (int k = 0; k < spectrumArrayCount; ++k)
                size += 4 + spectrumArrays (*report, k)->size() * 8;
        return size;
    }

    /** The size of the blob without its figures section; nothing when an entry is not storable. */
    std::optional<size_t> entriesSize (const std::vector<AlignmentResult>& corrections, const juce::String& primaryTrack) noexcept
    {
        if (corrections.size() > (size_t) maximumResults)
            return std::nullopt;

        // magic, version, range, phase, polarity, primary and its zero, flag, count
        size_t size = 4 + 4 + 8 + 1 + 4 + primaryTrack.getNumBytesAsUTF8() + 1 + 1 + 4;

        for (const auto& result : corrections)
        {
            size += result.error.getNumBytesAsUTF8() + 1;
            if (result.error.isNotEmpty())
                continue;

            const auto& audio = result.rendered;
            if (result.target == nullptr
                || ! isStorableEntry (result.target->position, result.target->sampleRate,
                                      audio.getNumChannels(), audio.getNumSamples())
                || ! allFinite (audio))
                return std::nullopt;

            // Position and rate take eight bytes each, the two dimensions four each, then four
            // bytes per sample. One second of stereo at 48000 Hz adds 24 + 2 * 48000 * 4 = 384024
            // bytes.
            size += 8 + 8 + 4 + 4 + (size_t) audio.getNumChannels() * (size_t) audio.getNumSamples() * 4;
        }
        return size;
    }
}

bool canStore (const std::vector<AlignmentResult>& corrections, const juce::String& primaryTrack) noexcept
{
    const auto size = entriesSize (corrections, primaryTrack);
    return size && *size <= maximumSize;
}

bool canStoreFigures (const std::vector<AlignmentResult>& corrections, const juce::String& primaryTrack) noexcept
{
    const auto entries = entriesSize (corrections, primaryTrack);
    if (! entries)
        return false;

    // The extra 8 bytes are the section's own magic and version, four each.
    size_t size = *entries + 8;
    for (const auto& result : corrections)
    {
        if (! isStorableFigures (result))
            return false;
        size += figuresSize (result);
    }
    return size <= maximumSize;
}

namespace
{
    /** Bounds-checked little-endian reads; any read past the end marks the reader failed. */
    class Reader
    {
    public:
        Reader (const void* data, size_t size) : bytes (static_cast<const uint8_t*> (data)), end (size) {}

        bool failed() const noexcept { return broken; }
        // Gives 0 after a failure, so a size check against it also fails once the reader is
        // broken.
        size_t remaining() const noexcept { return broken ? 0 : end - offset; }

        // A failed read yields 0, and so do the other number reads built on the same pattern.
        // Callers can therefore read several fields in a row and test failed() once, provided they
        // do so before acting on a value.
        int32_t int32()
        {
            uint32_t raw = 0;
            if (take (4))
                raw = juce::ByteOrder::littleEndianInt (bytes + offset - 4);
            return (int32_t) raw;
        }

        double float64()
        {
            uint64_t raw = 0;
            // take has already moved the offset past the value, hence the step back of eight
            // bytes. The bits are then copied with memcpy because casting the pointer would break
            // aliasing and alignment rules.
            if (take (8))
                raw = juce::ByteOrder::littleEndianInt64 (bytes + offset - 8);
            double value;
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
            // The search is limited to the bytes left, so a string without its zero fails instead
            // of running past the end of the data.
            const auto* zero = static_cast<const uint8_t*> (std::memchr (start, 0, end - offset));
            if (zero == nullptr)
            {
                broken = true;
                return {};
            }

            const auto length = (size_t) (zero - start);
            offset += length + 1;

            // The cast to int cannot overflow, because read refuses data above maximumSize, which
            // is well below the largest int.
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
            // offset never passes end, so the subtraction cannot wrap, whereas offset + count
            // could overflow for a large count. A failed take leaves the offset where it was.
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

    bool readCorrection (Reader& in, AlignmentResult& result)
    {
        result.error = in.string();
        // A refused target ends here with success, leaving target null and the audio empty;
        // readDetails relies on that null to recognise it.
        if (in.failed() || result.error.isNotEmpty())
            return ! in.failed();

        auto clip = std::make_shared<Clip>();
        clip->position = in.float64();
        clip->sampleRate = in.float64();
        const int channels = in.int32();
        const int samples = in.int32();

        // The order of these tests matters: the dimensions are known to be positive and bounded
        // before they are converted to size_t, and the audio must be present in the data before
        // setSize allocates it. A tiny blob claiming minutes of audio therefore costs no memory.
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

    /** Reads count doubles, count first; false (nothing allocated) when the count is out of
        bounds or more than the data holds. */
    bool readArray (Reader& in, std::vector<double>& values, int limit)
    {
        const int count = in.int32();
        if (in.failed() || count < 0 || count > limit || in.remaining() < (size_t) count * 8)
            return false;
        values.resize ((size_t) count);
        for (auto& v : values)
            v = in.float64();
        return ! in.failed();
    }

    bool readSpectrum (Reader& in, SpectrumReport& s)
    {
        for (int k = 0; k < spectrumArrayCount; ++k)
            if (! readArray (in, *spectrumArrays (s, k), maximumFigureValues))
                return false;
        return true;
    }

    /** One target's figures as the section holds them, into the fields of figures. */
    bool readFigures (Reader& in, int32_t sectionVersion, AlignmentResult& figures)
    {
        auto clip = std::make_shared<Clip>();
        clip->name = in.string();
        clip->trackLabel = in.string();
        figures.target = std::move (clip);
        figures.accepted_by = in.string();
        figures.confidence = in.float64();
        figures.coverage = in.float64();
        figures.gain_db = in.float64();
        figures.max_rotation = in.float64();
        figures.sign = in.int32();
        figures.before.comb = in.float64();
        figures.after.comb = in.float64();

        const int count = in.int32();
        // Each point is two doubles, so 1000 points need 16000 bytes still unread before the
        // vector is resized.
        if (in.failed() || count < 0 || count > maximumDetailPoints || in.remaining() < (size_t) count * 16)
            return false;
        figures.points.resize ((size_t) count);
        for (auto& p : figures.points)
        {
            p.time = in.float64();
            p.delay = in.float64();
        }

        if (sectionVersion >= 2)
        {
            figures.worse_after = in.boolean();
            figures.comb_take_before = in.float64();
            figures.comb_take_after = in.float64();
            const int stretches = in.int32();
            if (in.failed() || stretches < 0 || stretches > maximumDetailPoints || in.remaining() < (size_t) stretches * 16)
                return false;
            figures.doubtful.resize ((size_t) stretches);
            for (auto& d : figures.doubtful)
            {
                d.start = in.float64();
                d.end = in.float64();
            }
            figures.range = in.float64();
            if (! readArray (in, figures.correlation, maximumFigureValues)
                || ! readSpectrum (in, figures.before) || ! readSpectrum (in, figures.after))
                return false;
        }

        return ! in.failed() && isStorableFigures (figures);
    }

    /** Reads the figures section into the corrections; false when it is there but malformed.
        Without it (a blob of an older writer), or in a version this reader does not know (a
        later writer's), the corrections stay as the entries made them. */
    bool readDetails (Reader& in, std::vector<AlignmentResult>& corrections)
    {
        // Fewer than four bytes cannot hold the section's magic, so they count as no section at
        // all. Once the magic has matched, though, a cut-off version or record is an error.
        if (in.remaining() < 4)
            return true;
        if (in.int32() != detailsMagic)
            return true;   // bytes of a later kind, which this reader skips
        const int32_t sectionVersion = in.int32();
        if (in.failed())
            return false;
        if (sectionVersion < 1 || sectionVersion > detailsVersion)
            return true;   // a later writer's figures: the correction plays without them

        // The section stores no count of its own: it holds exactly one record per entry, matched
        // by index. All records are read before any is merged, so a malformed one leaves the
        // corrections untouched.
        std::vector<AlignmentResult> figures (corrections.size());
        for (auto& f : figures)
            if (! readFigures (in, sectionVersion, f))
                return false;

        for (size_t k = 0; k < corrections.size(); ++k)
        {
            auto& result = corrections[k];
            auto& f = figures[k];
            if (result.target == nullptr)
                result.target = std::make_shared<Clip>();   // a refused target keeps its name
            // Position and sample rate come from the entry and the names from the section, so the
            // clip is copied, completed and then swapped in.
            auto clip = std::make_shared<Clip> (*result.target);
            clip->name = f.target->name;
            clip->trackLabel = f.target->trackLabel;
            result.target = std::move (clip);
            result.accepted_by = f.accepted_by;
            result.confidence = f.confidence;
            result.coverage = f.coverage;
            result.gain_db = f.gain_db;
            result.max_rotation = f.max_rotation;
            result.sign = f.sign;
            result.points = std::move (f.points);
            result.worse_after = f.worse_after;
            result.comb_take_before = f.comb_take_before;
            result.comb_take_after = f.comb_take_after;
            result.doubtful = std::move (f.doubtful);
            result.range = f.range;
            result.correlation = std::move (f.correlation);
            // The comb scores are members of these reports and move along with the arrays, which
            // is why they have no assignment of their own.
            result.before = std::move (f.before);
            result.after = std::move (f.after);
        }
        return true;
    }
}

std::optional<Content> read (const void* data, size_t size)
{
    // The size limits come first. The upper one also keeps string lengths within an int in Reader.
    if (data == nullptr || size < minimumSize || size > maximumSize)
        return std::nullopt;

    Reader in (data, size);

    // The operands run left to right, so the magic is consumed before the version. An unknown blob
    // version is refused outright, unlike an unknown figures version, which is only skipped.
    if (in.int32() != magic || in.int32() != version)
        return std::nullopt;

    Content content;
    content.settings.range = in.float64();
    content.settings.phase = in.boolean();
    content.settings.polarity = in.int32();
    content.primaryTrack = in.string();

    const auto& s = content.settings;
    if (in.failed() || ! std::isfinite (s.range) || s.range < 1.0 || s.range > 100.0
        || (s.polarity != 0 && s.polarity != 1 && s.polarity != -1))
        return std::nullopt;

    // A failed read also gives false here, so a blob cut off before this flag looks like one
    // without corrections until the failed() test below tells them apart.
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

    if (in.failed())
        return std::nullopt;

    return content;
}

} // namespace crv::StateBlob

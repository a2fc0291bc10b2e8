#include "StateBlob.h"

#include <cmath>
#include <cstring>

namespace crv::StateBlob
{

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
            out.writeString (result.error);
            if (result.error.isNotEmpty())
                continue;

            const auto& audio = result.rendered;
            out.writeDouble (result.target != nullptr ? result.target->position : 0.0);
            out.writeDouble (result.target != nullptr ? result.target->sampleRate : 0.0);
            out.writeInt (audio.getNumChannels());
            out.writeInt (audio.getNumSamples());

            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                for (int i = 0; i < audio.getNumSamples(); ++i)
                    out.writeFloat (audio.getSample (ch, i));
        }
    }

    dest.replaceAll (out.getData(), out.getDataSize());
}

namespace
{
    /** The rules an entry of a correction must follow, shared by the writer's check and the reader. */
    bool isStorableEntry (double position, double sampleRate, int channels, int samples) noexcept
    {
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
        if (result.target == nullptr
            || ! isStorableEntry (result.target->position, result.target->sampleRate,
                                  audio.getNumChannels(), audio.getNumSamples())
            || ! allFinite (audio))
            return false;

        size += 8 + 8 + 4 + 4 + (size_t) audio.getNumChannels() * (size_t) audio.getNumSamples() * 4;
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
        size_t remaining() const noexcept { return broken ? 0 : end - offset; }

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
        if (in.failed() || result.error.isNotEmpty())
            return ! in.failed();

        auto clip = std::make_shared<Clip>();
        clip->position = in.float64();
        clip->sampleRate = in.float64();
        const int channels = in.int32();
        const int samples = in.int32();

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
}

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
    }

    if (in.failed())
        return std::nullopt;

    return content;
}

} // namespace crv::StateBlob

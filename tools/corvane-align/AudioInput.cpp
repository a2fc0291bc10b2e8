#include "AudioInput.h"
#include "FileClipSource.h"
#include "HiddenChunkStream.h"
#include "WavTrackSource.h"

#include <FLAC/stream_decoder.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace crv::align
{

namespace
{
    [[noreturn]] void refuse (const PlacedFile& placed, const juce::String& why)
    {
        throw InputError ((placed.text + ": " + why).toStdString());
    }

    constexpr juce::int64 longestClip = std::numeric_limits<int>::max();

    bool isFlac (const juce::AudioFormatReader& reader)
    {
        return reader.getFormatName().containsIgnoreCase ("FLAC");
    }

    /** Decodes a whole FLAC file with libFLAC into float samples. What the file's header
        declares is not trusted: memory and time follow the frames the file really holds. */
    class FlacDecoding
    {
    public:
        explicit FlacDecoding (const juce::File& file)
        {
            auto* decoder = FLAC__stream_decoder_new();
            if (decoder == nullptr)
                throw std::bad_alloc();

            if (initialise (decoder, file) == FLAC__STREAM_DECODER_INIT_STATUS_OK)
                FLAC__stream_decoder_process_until_end_of_stream (decoder);
            else
                failure = "cannot be read as a FLAC file";

            FLAC__stream_decoder_delete (decoder);
        }

        juce::String failure;                        // empty when the whole stream decoded
        std::vector<std::vector<float>> channels;    // samples per channel
        unsigned rate = 0;

    private:
        FLAC__StreamDecoderInitStatus initialise (FLAC__StreamDecoder* decoder, const juce::File& file)
        {
           #if JUCE_WINDOWS
            // libFLAC opens names in the ANSI code page there; a wide open reaches every name.
            // The decoder closes the stream.
            auto* stream = ::_wfopen (file.getFullPathName().toWideCharPointer(), L"rb");
            if (stream == nullptr)
                return FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE;
            return FLAC__stream_decoder_init_FILE (decoder, stream, write, nullptr, error, this);
           #else
            return FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), write, nullptr, error, this);
           #endif
        }

        static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                     const FLAC__int32* const buffer[], void* context)
        {
            auto& self = *static_cast<FlacDecoding*> (context);
            const auto& header = frame->header;

            try
            {
                if (self.channels.empty())
                {
                    if (header.channels < 1 || header.channels > 2)
                        return self.stop (juce::String (header.channels) + " channels; only mono and stereo files can be aligned");
                    self.channels.resize (header.channels);
                    self.rate = header.sample_rate;
                }

                if (header.channels != self.channels.size() || header.sample_rate != self.rate)
                    return self.stop ("the FLAC frames change their channel count or sample rate");
                if ((juce::int64) self.channels[0].size() + header.blocksize > longestClip)
                    return self.stop ("too long to align in one piece");

                const double scale = std::ldexp (1.0, 1 - (int) header.bits_per_sample);
                for (unsigned ch = 0; ch < header.channels; ++ch)
                {
                    auto& samples = self.channels[ch];
                    for (unsigned i = 0; i < header.blocksize; ++i)
                        samples.push_back ((float) (buffer[ch][i] * scale));
                }
                return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
            }
            catch (const std::bad_alloc&)
            {
                return self.stop ("too large to hold in memory");
            }
        }

        static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* context)
        {
            auto& self = *static_cast<FlacDecoding*> (context);
            if (self.failure.isEmpty())
                self.failure = "the FLAC data is damaged";
        }

        FLAC__StreamDecoderWriteStatus stop (const juce::String& why)
        {
            failure = why;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    };

    bool allFinite (const juce::AudioBuffer<float>& audio)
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

    /** Why a clip's frames, read a block at a time, cannot be aligned, or an empty string. */
    juce::String whyNotFinite (const ClipSource& source)
    {
        const auto reader = source.open();
        const auto frames = source.numFrames();
        juce::AudioBuffer<float> block (source.numChannels(), 1 << 16);
        for (int first = 0; first < frames; first += block.getNumSamples())
        {
            const int count = std::min (block.getNumSamples(), frames - first);
            if (! reader->read (block, first, count))
                return "the audio data could not be read";
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                for (const float* s = block.getReadPointer (ch), *end = s + count; s != end; ++s)
                    if (! std::isfinite (*s))
                        return "holds samples that are not finite numbers";
        }
        return {};
    }
}

namespace
{
    bool isUtf8 (const juce::MemoryBlock& bytes)
    {
        const auto* text = static_cast<const char*> (bytes.getData());
        for (size_t at = 0; at < bytes.getSize();)
        {
            const auto length = utf8SequenceLength (text + at, bytes.getSize() - at);
            if (length == 0)
                return false;
            at += length;
        }
        return true;
    }

    /** Why the framework's WAV or AIFF reader must not be given the file, or an empty string. It
        allocates bext, smpl, inst (or INST) and cue chunks (AIFF's INST) by their declared size, up to
        4 GiB, unchecked; it reads past the end of iXML or axml text that is not UTF-8; and it reads
        an AIFF MARK or COMT chunk's entries by their declared count, however few bytes hold them. */
    juce::String unsafeChunk (const juce::File& file)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return {};
        char header[12];
        if (in.read (header, 12) != 12)
            return {};

        const bool riff = std::memcmp (header, "RIFF", 4) == 0 || std::memcmp (header, "RF64", 4) == 0;
        const bool aiff = std::memcmp (header, "FORM", 4) == 0;
        if (! riff && ! aiff)
            return {};

        const auto total = in.getTotalLength();
        const bool rf64 = std::memcmp (header, "RF64", 4) == 0;
        juce::int64 rf64DataLength = 0;
        while (in.getPosition() + 8 <= total)
        {
            char id[4];
            in.read (id, 4);
            auto size = (juce::int64) (juce::uint32) (riff ? in.readInt() : in.readIntBigEndian());
            const juce::String name (id, 4);
            const auto left = total - in.getPosition();
            // As the framework reads RF64: a first ds64 chunk gives the data chunk's real length,
            // and the chunks after the data are read too.
            if (rf64 && name == "ds64" && in.getPosition() == 20 && size >= 28 && left >= 16)
            {
                in.readInt64();
                rf64DataLength = in.readInt64();
                in.setPosition (20 + size + (size & 1));
                continue;
            }
            if (rf64 && name == "data" && rf64DataLength > 0)
                size = rf64DataLength;
            if (name == "data" || name == "SSND")
            {
                if (size > left)
                    break;   // a recording cut short: read as it is, and nothing lies beyond it
            }
            else if (size > left && (riff ? juce::StringArray { "bext", "smpl", "inst", "INST", "cue " }.contains (name)
                                          : name == "INST"))
            {
                return "its '" + name + "' chunk declares more bytes than the file holds";
            }
            else if (riff && name == "fmt " && left >= 4)
            {
                // The framework names the channels of an extensible format beyond the last speaker
                // it knows when there are more than its mask gives (undefined behaviour).
                const auto body = in.getPosition();
                const auto format = (juce::uint16) in.readShort();
                const auto channels = (juce::uint16) in.readShort();
                if (format == 0xfffe && channels > 2)
                    return juce::String (channels) + " channels; only mono and stereo files can be aligned";
                in.setPosition (body + size + (size & 1));
                continue;
            }
            else if (aiff && (name == "MARK" || name == "COMT"))
            {
                // Each marker or comment takes at least 8 bytes; the framework reads as many as
                // the count says, past the chunk, 6 metadata entries each (seconds for 70 bytes).
                const auto body = in.getPosition();
                const auto count = (juce::int64) (juce::uint16) in.readShortBigEndian();
                if (2 + count * 8 > std::min (size, left))
                    return "its '" + name + "' chunk declares more entries than it holds";
                in.setPosition (body + size + (size & 1));
                continue;
            }
            else if (riff && (name == "iXML" || name == "axml"))
            {
                // A chunk cut short by the file's end is read as far as it goes, and checked so.
                juce::MemoryBlock text;
                in.readIntoMemoryBlock (text, (ssize_t) std::min (size, left));
                if (! isUtf8 (text))
                    return "its '" + name + "' chunk is not UTF-8 text";
                in.setPosition (in.getPosition() + (size & 1));
                continue;
            }
            in.setPosition (in.getPosition() + size + (size & 1));
        }
        return {};
    }
}

AudioInput::AudioInput()
{
    formats.registerBasicFormats();
}

std::unique_ptr<juce::AudioFormatReader> AudioInput::open (const PlacedFile& placed, juce::int64& frames)
{
    if (placed.file.isDirectory())
        refuse (placed, "is a folder, not an audio file");
    if (! placed.file.existsAsFile())
        refuse (placed, "no such file");

    if (const auto why = unsafeChunk (placed.file); why.isNotEmpty())
        refuse (placed, why);

    // Chosen by the name's extension, as the framework chooses; given a stream that keeps from
    // it the chunks its own readers cannot take (HiddenChunkStream).
    std::unique_ptr<juce::AudioFormatReader> reader;
    for (auto* format : formats)
        if (reader == nullptr && format->canHandleFile (placed.file))
            reader.reset (format->createReaderFor (new HiddenChunkStream (placed.file), true));
    if (reader == nullptr)
        refuse (placed, "cannot be read as a WAV, AIFF or FLAC file");

    const auto channels = reader->numChannels;
    const auto rate = reader->sampleRate;

    if (channels != 1 && channels != 2)
        refuse (placed, juce::String (channels) + " channels; only mono and stereo files can be aligned");
    if (! (rate >= 8000.0 && rate <= 384000.0))
        refuse (placed, "sample rate " + juce::String (rate, 0) + " Hz is outside 8000 to 384000 Hz");

    if (isFlac (*reader))
    {
        // Its length is known once decoded (read); the header may claim anything.
        frames = -1;
        return reader;
    }

    const auto bits = reader->bitsPerSample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        refuse (placed, juce::String (bits) + "-bit samples cannot be read");

    // The header's length may claim more than the file holds: count the frames really there,
    // as the part of the declared data that a mapping of the file covers.
    frames = 0;
    if (reader->lengthInSamples >= 1)
        for (auto* format : formats)
            if (format->getFormatName() == reader->getFormatName())
                if (std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped { format->createMemoryMappedReader (new HiddenChunkStream (placed.file)) };
                    mapped != nullptr)
                {
                    // A frame takes at least a byte, so this bound changes no honest length and
                    // keeps the byte positions of an absurd one from overflowing.
                    mapped->lengthInSamples = juce::jlimit ((juce::int64) 0, placed.file.getSize(), mapped->lengthInSamples);
                    if (mapped->mapEntireFile())
                        frames = mapped->getMappedSection().getEnd();
                }

    if (frames < 1)
        refuse (placed, "the file holds no audio");
    if (frames > longestClip)
        refuse (placed, "too long to align in one piece");

    return reader;
}

WavFacts AudioInput::checkTrack (const PlacedFile& placed)
{
    if (placed.file.isDirectory())
        refuse (placed, "is a folder, not an audio file");
    if (! placed.file.existsAsFile())
        refuse (placed, "no such file");
    const auto facts = WavFacts::read (placed.file);
    if (! facts.isWav)
        refuse (placed, "cannot be read as a WAV file");
    if (! (facts.sampleRate >= 8000.0 && facts.sampleRate <= 384000.0))
        refuse (placed, "sample rate " + juce::String (facts.sampleRate, 0) + " Hz is outside 8000 to 384000 Hz");
    if (facts.frames < 1)
        refuse (placed, "the file holds no audio");
    if (facts.frames > longestClip)
        refuse (placed, "too long to align in one piece");
    return facts;
}

void AudioInput::check (const PlacedFile& placed)
{
    if (placed.channel >= 0)
    {
        checkTrack (placed);
        return;
    }
    juce::int64 frames = 0;
    open (placed, frames);
}

ClipPtr AudioInput::read (const PlacedFile& placed, const juce::String& trackLabel)
{
    if (placed.channel >= 0)
    {
        const auto facts = checkTrack (placed);
        auto clip = std::make_shared<Clip>();
        clip->id = placed.file.getFullPathName() + "#" + juce::String (placed.channel + 1);
        clip->name = placed.label();
        clip->trackLabel = trackLabel;
        clip->position = placed.position;
        clip->sampleRate = facts.sampleRate;
        // Read by blocks while it is analysed, like a single take; only float samples can be
        // other than finite.
        try
        {
            auto source = std::make_shared<WavTrackSource> (placed.file, facts, placed.channel);
            if (facts.isFloat)
                if (const auto why = whyNotFinite (*source); why.isNotEmpty())
                    refuse (placed, why);
            clip->source = std::move (source);
        }
        catch (const InputError&)
        {
            throw;
        }
        catch (const std::runtime_error& e)
        {
            refuse (placed, e.what());
        }
        return clip;
    }

    juce::int64 frames = 0;
    auto reader = open (placed, frames);

    auto clip = std::make_shared<Clip>();
    clip->id = placed.file.getFullPathName();
    clip->name = placed.file.getFileName();
    clip->trackLabel = trackLabel;
    clip->position = placed.position;
    clip->sampleRate = reader->sampleRate;

    if (frames < 0)
    {
        FlacDecoding decoded (placed.file);
        if (decoded.failure.isNotEmpty())
            refuse (placed, decoded.failure);
        if (decoded.channels.empty() || decoded.channels[0].empty())
            refuse (placed, "the file holds no audio");
        if (decoded.rate < 8000 || decoded.rate > 384000)
            refuse (placed, "sample rate " + juce::String (decoded.rate) + " Hz is outside 8000 to 384000 Hz");

        clip->sampleRate = decoded.rate;
        clip->audio.setSize ((int) decoded.channels.size(), (int) decoded.channels[0].size());
        for (int ch = 0; ch < clip->audio.getNumChannels(); ++ch)
            clip->audio.copyFrom (ch, 0, decoded.channels[(size_t) ch].data(), clip->audio.getNumSamples());
    }
    else
    {
        // Read by blocks while it is analysed; only float samples can be other than finite.
        auto source = std::make_shared<FileClipSource> (placed.file, (int) reader->numChannels, (int) frames);
        if (reader->usesFloatingPointData)
            if (const auto why = whyNotFinite (*source); why.isNotEmpty())
                refuse (placed, why);
        clip->source = std::move (source);
        return clip;
    }

    if (! allFinite (clip->audio))
        refuse (placed, "holds samples that are not finite numbers");

    return clip;
}

} // namespace crv::align

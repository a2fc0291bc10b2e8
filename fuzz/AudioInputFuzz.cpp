// corvane-align's audio input on arbitrary files: WAV, RF64, AIFF and FLAC through the checks and
// the reader, and the RIFF chunk walk that copies BWF metadata into the aligned copy. A refusal is
// an InputError with a message; an accepted file is a clip the analysis can take, and the chunks
// copied into a new file read back as they were.

#include "AudioInput.h"
#include "FloatWav.h"
#include "PolyWav.h"
#include "WavMetadata.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace
{
    /** A folder of its own for the files, removed at exit: in memory (tmpfs) where the system
        has one, so that every input goes through the same file readers at memory speed. */
    juce::File folder()
    {
        static const struct Folder
        {
            Folder()
            {
                const juce::File shm ("/dev/shm");
                const auto parent = shm.isDirectory() && shm.hasWriteAccess()
                                        ? shm : juce::File::getSpecialLocation (juce::File::tempDirectory);
                file = parent.getNonexistentChildFile ("corvane-fuzz-audio", "", false);
                file.createDirectory();
            }
            ~Folder() { file.deleteRecursively(); }
            juce::File file;
        } made;
        return made.file;
    }

    /** Rewrites the file in place: no temporary file and no rename, which cost more than the
        reading itself. */
    void overwrite (const juce::File& file, const void* data, size_t size)
    {
        juce::FileOutputStream out (file);
        if (! out.openedOk() || ! out.setPosition (0) || out.truncate().failed()
            || (size > 0 && ! out.write (data, size)))
            std::abort();
    }

    /** A WAV file of one empty data chunk, for the chunks found to be copied into. */

    /** The name's extension picks the reader: by the file's own tag, else by its length. */
    juce::String extensionFor (const uint8_t* data, size_t size)
    {
        if (size >= 4 && (std::memcmp (data, "RIFF", 4) == 0 || std::memcmp (data, "RF64", 4) == 0))
            return ".wav";
        if (size >= 4 && std::memcmp (data, "FORM", 4) == 0)
            return ".aiff";
        if (size >= 4 && std::memcmp (data, "fLaC", 4) == 0)
            return ".flac";
        static const char* const any[] = { ".wav", ".aiff", ".flac" };
        return any[size % 3];
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto file = folder().getChildFile ("input" + extensionFor (data, size));
    const auto copy = folder().getChildFile ("copy.wav");
    overwrite (file, data, size);

    crv::align::PlacedFile placed { "input", file, 0.0 };
    static crv::align::AudioInput input;   // holds nothing from one file to the next
    try
    {
        const auto clip = input.read (placed, "target");
        // A clip read by blocks gives its samples through its source, as the analysis reads them.
        juce::AudioBuffer<float> audio = clip->audio;
        if (clip->source != nullptr)
        {
            audio.setSize (clip->numChannels(), clip->numFrames());
            if (clip->numFrames() > 0 && ! clip->source->open()->read (audio, 0, clip->numFrames()))
                std::abort();
        }
        if (audio.getNumChannels() < 1 || audio.getNumChannels() > 2 || audio.getNumSamples() < 1)
            std::abort();
        if (! (clip->sampleRate >= 8000.0 && clip->sampleRate <= 384000.0))
            std::abort();
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (! std::isfinite (audio.getSample (ch, i)))
                    std::abort();
    }
    catch (const crv::align::InputError& e)
    {
        if (juce::String (e.what()).length() <= juce::String ("input: ").length())
            std::abort();
    }

    // The header as a poly file's tracks are read, on every file: the frames it claims to hold
    // are there to read, each track's samples are numbers, and the iXML fields are found in
    // linear time whatever the text.
    const auto facts = crv::align::WavFacts::read (file);
    if (facts.isWav)
    {
        if (facts.frames < 0 || facts.frames > (juce::int64) size || facts.declaredFrames < facts.frames)
            std::abort();
        if (facts.channels <= crv::align::WavFacts::mostTracks && facts.frames > 0)
        {
            try
            {
                const auto tracks = crv::align::readWavChannels (file, facts, { facts.channels - 1 });
                if (tracks.getNumChannels() != 1 || tracks.getNumSamples() != facts.frames)
                    std::abort();
                for (int i = 0; i < tracks.getNumSamples() && ! facts.isFloat; ++i)
                    if (! (std::abs (tracks.getSample (0, i)) <= 1.0f))
                        std::abort();
            }
            catch (const std::runtime_error&)
            {
            }
        }
    }

    // The chunk walk, on every file: what it finds is copied into a WAV file and found there again.
    const auto chunks = crv::align::readMetadataChunks (file);
    if (! chunks.empty())
    {
        overwrite (copy, nullptr, 0);   // the copy is written from its start
        {
            juce::FileOutputStream out (copy);
            if (! out.openedOk() || ! crv::align::writeFloatWav (out, {}, chunks, std::vector<const float*> { nullptr }))   // one channel, no frames
                std::abort();
        }
        const auto again = crv::align::readMetadataChunks (copy);
        if (again.size() != chunks.size())
            std::abort();
        for (size_t i = 0; i < chunks.size(); ++i)
            if (again[i].id != chunks[i].id || again[i].data.getSize() != chunks[i].data.getSize()
                || (chunks[i].data.getSize() > 0
                    && std::memcmp (again[i].data.getData(), chunks[i].data.getData(), chunks[i].data.getSize()) != 0))
                std::abort();   // (compared by hand: the framework's comparison passes null to memcmp for empty blocks)
    }
    return 0;
}

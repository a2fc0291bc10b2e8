// Writes the fuzz targets' seed corpora (fuzz/corpus) with the project's own writers: small
// state blobs, ARA archives, audio files of each format the aligner reads (Broadcast WAV chunks
// and RF64 included) and command lines. Run again only when a format changes:
//   fuzz_make_seeds fuzz/corpus

#include "AraArchive.h"
#include "StateBlob.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

namespace
{
    // The samples depend only on channel and index, so a second run gives the same audio. The peak
    // of 0.4 stays clear of full scale, and one radian between channels makes a stereo pair
    // differ.
    juce::AudioBuffer<float> tone (int channels, int samples)
    {
        juce::AudioBuffer<float> audio (channels, samples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                audio.setSample (ch, i, (float) (0.4 * std::sin (0.3 * i + ch)));
        return audio;
    }

    void save (const juce::File& file, const void* data, size_t size)
    {
        file.getParentDirectory().createDirectory();
        if (! file.replaceWithData (data, size))
            throw std::runtime_error (("cannot write " + file.getFullPathName()).toStdString());
    }

    void save (const juce::File& file, const juce::MemoryBlock& bytes) { save (file, bytes.getData(), bytes.getSize()); }

    // Two blobs: one written with no results list at all, and one with a list that holds an
    // accepted and a refused result.
    void stateSeeds (const juce::File& folder)
    {
        crv::AnalysisSettings settings;
        juce::MemoryBlock blob;
        crv::StateBlob::write (blob, settings, "Boom", nullptr);
        save (folder.getChildFile ("settings-only"), blob);

        settings.range = 50.0;
        settings.phase = true;
        settings.polarity = -1;
        std::vector<crv::AlignmentResult> results (2);
        // The first result counts as accepted because its error stays empty: 8 samples at 8000 Hz,
        // 1 ms of audio, for a clip at 1.25 s. The second has an error, no target and no audio.
        results[0].target = std::make_shared<crv::Clip>();
        results[0].target->position = 1.25;
        results[0].target->sampleRate = 8000.0;
        results[0].rendered = tone (1, 8);
        results[1].error = "Low-confidence timing; no correction applied.";
        crv::StateBlob::write (blob, settings, juce::String::fromUTF8 ("Lav \xc3\xa9"), &results);
        save (folder.getChildFile ("one-correction-one-error"), blob);
    }

    // Archives from no entry up to two entries. The entries only point to their segment lists, so
    // the lists must outlive the call that writes them; a null pointer makes an entry without
    // segments.
    void araSeeds (const juce::File& folder)
    {
        auto archive = [] (const std::vector<std::pair<std::string, const crv::SegmentList*>>& entries)
        {
            juce::MemoryOutputStream out;
            crv::AraArchive::write (out, entries);
            return out.getMemoryBlock();
        };
        save (folder.getChildFile ("empty"), archive ({}));
        save (folder.getChildFile ("no-segments"), archive ({ { "modification-1", nullptr } }));

        crv::SegmentList mono (1), stereo (2);
        mono[0] = { 0.5, 8000.0, tone (1, 4) };
        stereo[0] = { 0.0, 48000.0, tone (2, 3) };
        stereo[1] = { 2.0, 44100.0, tone (2, 2) };
        save (folder.getChildFile ("two-modifications"), archive ({ { "a", &mono }, { "b", &stereo } }));
    }

    void writeWith (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
    {
        file.getParentDirectory().createDirectory();
        // An output stream opened on an existing file starts at its end, so the new seed would be
        // appended to an old one left in place.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, (unsigned) audio.getNumChannels(), bits, {}, 0));
        if (writer == nullptr)
            throw std::runtime_error (("no writer for " + file.getFullPathName()).toStdString());
        // The writer owns the stream from here on. When createWriterFor fails the caller still
        // owns it, so releasing it before the null check would leak it, and not releasing it here
        // would delete it twice.
        stream.release();
        // The final sizes go into the header when the writer is destroyed, so the file is complete
        // only once this method returns.
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }

    /** A RIFF or RF64 file from chunks, byte by byte (a padding byte after odd sizes). */
    juce::MemoryBlock riff (bool rf64, const std::vector<std::pair<const char*, juce::MemoryBlock>>& chunks)
    {
        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        for (const auto& [id, bytes] : chunks)
        {
            body.write (id, 4);
            // In RF64 the 32-bit data size is all ones and the real size stands in the ds64 chunk.
            // The size leaves out the padding byte: the 629 bytes of bext below take 630 in the
            // file, with 629 in the header.
            body.writeInt (rf64 && std::strcmp (id, "data") == 0 ? -1 : (int) bytes.getSize());
            body.write (bytes.getData(), bytes.getSize());
            if ((bytes.getSize() & 1) != 0)
                body.writeByte (0);
        }
        juce::MemoryOutputStream file;
        file.write (rf64 ? "RF64" : "RIFF", 4);
        file.writeInt (rf64 ? -1 : (int) body.getDataSize());
        file.write (body.getData(), body.getDataSize());
        return file.getMemoryBlock();
    }

    juce::MemoryBlock text (const char* t) { return juce::MemoryBlock (t, std::strlen (t)); }

    // Four files come from the framework's writers; two are built from chunks, for the metadata
    // and the RF64 layout. The fuzz target picks its reader by the first four bytes of these
    // files, so their names do not matter to it.
    void audioSeeds (const juce::File& folder)
    {
        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        juce::FlacAudioFormat flac;
        writeWith (wav, folder.getChildFile ("pcm16-mono.wav"), tone (1, 32), 16000.0, 16);
        writeWith (wav, folder.getChildFile ("float32-stereo.wav"), tone (2, 16), 48000.0, 32);
        writeWith (aiff, folder.getChildFile ("pcm24-stereo.aiff"), tone (2, 16), 44100.0, 24);
        writeWith (flac, folder.getChildFile ("pcm16-mono.flac"), tone (1, 64), 8000.0, 16);

        // 16-bit mono PCM at 8000 Hz: 2 bytes per frame give 16000 bytes per second. The fields
        // must agree with the data below, 16 samples from -8000 to 7000 in 32 bytes.
        juce::MemoryOutputStream fmt;
        fmt.writeShort (1);
        fmt.writeShort (1);
        fmt.writeInt (8000);
        fmt.writeInt (16000);
        fmt.writeShort (2);
        fmt.writeShort (16);
        juce::MemoryOutputStream data;
        for (int i = 0; i < 16; ++i)
            data.writeShort ((short) (i * 1000 - 8000));

        juce::MemoryOutputStream bext;
        for (int i = 0; i < 338; ++i)
            bext.writeByte (i < 256 ? "Scene 12 take 3"[i % 15] : 0);
        bext.writeInt64 (48000 * 3600);   // time reference
        bext.writeShort (2);
        for (int i = 0; i < 254; ++i)
            bext.writeByte (0);
        // The 27 bytes are 26 characters and the literal's closing zero; with the 602 bytes before
        // them the chunk has 629.
        bext.write ("A=PCM,F=8000,W=16,M=mono\r\n", 27);   // odd size: a padding byte follows

        juce::MemoryOutputStream list;
        list.write ("INFOIART", 8);
        // The 5 counts the name and its closing zero; the sixth byte written is padding, which the
        // size leaves out.
        list.writeInt (5);
        list.write ("Anna\0\0", 6);

        juce::MemoryOutputStream cue;
        cue.writeInt (1);
        for (int v : { 1, 0 })
            cue.writeInt (v);
        cue.write ("data", 4);
        for (int v : { 0, 0, 4 })
            cue.writeInt (v);

        const auto fmtBytes = fmt.getMemoryBlock(), dataBytes = data.getMemoryBlock();
        save (folder.getChildFile ("broadcast.wav"),
              riff (false, { { "fmt ", fmtBytes }, { "bext", bext.getMemoryBlock() },
                             { "iXML", text ("<BWFXML><SCENE>12</SCENE><TAKE>3</TAKE></BWFXML>") },
                             { "LIST", list.getMemoryBlock() }, { "cue ", cue.getMemoryBlock() },
                             { "data", dataBytes } }));

        juce::MemoryOutputStream ds64;
        ds64.writeInt64 (0);   // RIFF size, set below
        ds64.writeInt64 ((juce::int64) dataBytes.getSize());
        ds64.writeInt64 (16);  // samples
        ds64.writeInt (0);     // table length
        auto rf64 = riff (true, { { "ds64", ds64.getMemoryBlock() }, { "fmt ", fmtBytes },
                                  { "iXML", text ("<BWFXML><TAKE>4</TAKE></BWFXML>") }, { "data", dataBytes } });
        const auto riffSize = (juce::int64) rf64.getSize() - 8;
        // The contents of ds64 start at byte 20, after 12 bytes of file header and 8 of chunk
        // header, so ds64 must stay the first chunk. Its first field is the RIFF size, known only
        // once the whole file is built.
        std::memcpy (static_cast<char*> (rf64.getData()) + 20, &riffSize, 8);
        save (folder.getChildFile ("rf64.wav"), rf64);
    }

    void commandLineSeeds (const juce::File& folder)
    {
        // Joins the arguments with single zero bytes, where the fuzz target splits its input, so
        // --range and 50 arrive there as two arguments.
        auto line = [&folder] (const char* name, std::initializer_list<const char*> arguments)
        {
            juce::MemoryOutputStream out;
            bool first = true;
            for (auto* a : arguments)
            {
                if (! first)
                    out.writeByte (0);
                out.write (a, std::strlen (a));
                first = false;
            }
            save (folder.getChildFile (name), out.getMemoryBlock());
        };
        line ("basic", { "--primary", "boom.wav", "--target", "lav.wav" });
        line ("every-option", { "--primary", "boom.wav@1.5", "--target", "lav.wav@-0.25", "--target", "lav2.flac",
                                "--range", "50", "--mode", "phase", "--polarity", "invert", "--out", "aligned",
                                "--report", "report.json", "--plots", "plots", "--jobs=4", "--quiet" });
        line ("equals-forms", { "--primary=boom.wav", "--target=lav.wav", "--range=100", "--polarity=retain", "--mode=time" });
        line ("help", { "--help" });
        line ("version", { "--version" });
        line ("bad-position", { "--primary", "boom.wav", "--target", "lav.wav@1,5" });
    }
}

// Exits with 2 for wrong usage and 1 when a seed cannot be written; seeds saved before the failure
// stay. Each subfolder belongs to one fuzz target, and files there under other names are left
// alone.
int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: fuzz_make_seeds CORPUS_FOLDER\n";
        return 2;
    }
    const auto root = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    try
    {
        stateSeeds (root.getChildFile ("state_blob"));
        araSeeds (root.getChildFile ("ara_archive"));
        audioSeeds (root.getChildFile ("align_audio_input"));
        commandLineSeeds (root.getChildFile ("align_command_line"));
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}

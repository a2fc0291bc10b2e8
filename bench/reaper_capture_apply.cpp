// REAPER capture and apply through the simulated REAPER, on four 10-minute 48 kHz stereo items
// whose sources are real 32-bit float WAV files:
//   capture   the selected items read through the audio accessor in 32768-frame blocks
//   apply     one corrected 32-bit float WAV written per item and swapped into its take
// Four such items hold 921.6 MB of 32-bit samples, above the 512 MiB limit of one capture, so
// the selection of all four is refused (checked) and the items are captured and applied in two
// batches of two, as the refusal asks. Seconds and MB/s are for all four items; MB is 10^6 bytes
// of 32-bit samples. Peak memory is the process's resident high-water mark.
//
// Usage: bench_reaper_capture_apply [--help]. Exit codes: 0 measured, 1 a step failed.

#include "FakeReaper.h"
#include "ReaperCorrection.h"
#include "ReaperHost.h"
#include "ReaperItemCapture.h"
#include "TakeSources.h"
#include "TestAudio.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

using namespace crv;
using crv::test::FakeReaper;

namespace
{

constexpr double rate = 48000.0;
constexpr int channels = 2;
constexpr double minutes = 10.0;
const char* const buildType = CORVANE_BUILD_TYPE;

double peakResidentMB()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::stod (line.substr (6)) / 1024.0;
    return 0.0;
}

double now()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** A 10-minute stereo float WAV of noise, written in one-second pieces. */
bool writeSource (const juce::File& file, int seed)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, channels, 32, {}, 0));
    if (writer == nullptr)
        return false;
    for (int second = 0; second < (int) (minutes * 60); ++second)
        if (! writer->writeFromAudioSampleBuffer (test::noise (channels, (int) rate, 0.3f, seed * 1000 + second), 0, (int) rate))
            return false;
    return true;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_reaper_capture_apply: capture and apply of four 10-minute 48 kHz stereo items\n"
                     "through the simulated REAPER. Exit 0 measured, 1 a step failed.\n");
        return 0;
    }

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("crv-bench-reaper", "", false);
    folder.createDirectory();
    int exitCode = 0;

    {
        FakeReaper reaper;
        auto& project = reaper.addProject (folder);
        std::vector<FakeReaper::Item*> items;
        for (int i = 0; i < 4; ++i)
        {
            const auto file = folder.getChildFile ("mic" + juce::String (i) + ".wav");
            if (! writeSource (file, i + 1))
            {
                std::printf ("could not write %s\n", file.getFullPathName().toRawUTF8());
                return 1;
            }
            items.push_back (&reaper.addItem (reaper.addTrack (project, "Mic " + juce::String (i)), file, 0.0, minutes * 60.0));
        }

        ReaperHost host;
        host.bind (reaper.hostFor (project));
        ReaperItemCapture itemCapture (host);
        TakeSources peaks (host);
        ReaperCorrection correction (host, itemCapture, peaks);

        std::printf ("# build %s, %g Hz, %d channels, 4 items of %g s, capture blocks 32768 frames\n",
                     buildType, rate, channels, minutes * 60.0);

        // All four at once are over the limit.
        try
        {
            itemCapture.captureSelectedItems();
            std::printf ("reaper/capture/4x600s-stereo-48k: accepted, expected the 512 MiB refusal\n");
            exitCode = 1;
        }
        catch (const std::exception& e)
        {
            std::printf ("reaper/capture/4x600s-stereo-48k: refused (%s)\n", e.what());
        }

        double captureSeconds = 0.0, applySeconds = 0.0, capturedBytes = 0.0, writtenBytes = 0.0, peakAfterCapture = 0.0;

        for (int batch = 0; batch < 2 && exitCode == 0; ++batch)
        {
            for (int i = 0; i < 4; ++i)
                items[(size_t) i]->values["B_UISEL"] = (i / 2 == batch) ? 1.0 : 0.0;

            try
            {
                auto start = now();
                auto captured = itemCapture.captureSelectedItems();
                captureSeconds += now() - start;
                peakAfterCapture = std::max (peakAfterCapture, peakResidentMB());

                std::vector<AlignmentResult> results;
                for (auto& item : captured)
                {
                    capturedBytes += 4.0 * item.clip->audio.getNumChannels() * item.clip->audio.getNumSamples();
                    AlignmentResult result;
                    result.target = item.clip;
                    // The corrected audio refers to the clip's samples: nothing is copied.
                    result.rendered = juce::AudioBuffer<float> (item.clip->audio.getArrayOfWritePointers(),
                                                                item.clip->audio.getNumChannels(),
                                                                item.clip->audio.getNumSamples());
                    writtenBytes += 4.0 * result.rendered.getNumChannels() * result.rendered.getNumSamples();
                    results.push_back (std::move (result));
                }

                start = now();
                correction.apply (captured, results);
                applySeconds += now() - start;
            }
            catch (const std::exception& e)
            {
                std::printf ("reaper batch %d failed: %s\n", batch + 1, e.what());
                exitCode = 1;
            }
        }

        if (exitCode == 0)
        {
            std::printf ("reaper/capture/4x600s-stereo-48k-in-2-batches: %.2f s\n", captureSeconds);
            std::printf ("reaper/capture/4x600s-stereo-48k-in-2-batches: %.0f MB/s\n", capturedBytes / 1e6 / captureSeconds);
            std::printf ("reaper/apply/4x600s-stereo-48k-in-2-batches: %.2f s\n", applySeconds);
            std::printf ("reaper/apply/4x600s-stereo-48k-in-2-batches: %.0f MB/s\n", writtenBytes / 1e6 / applySeconds);
            std::printf ("reaper/capture/peak-resident-after-capture: %.0f MB\n", peakAfterCapture * 1.048576);
            std::printf ("reaper/capture-apply/peak-resident: %.0f MB\n", peakResidentMB() * 1.048576);
        }
    }

    folder.deleteRecursively();
    return exitCode;
}

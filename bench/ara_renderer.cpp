// The ARA side's costs, through the framework's ARA host classes with an in-process document:
//   ara/render/uncorrected   the playback renderer playing two stereo regions of 44.1 kHz sources
//                            at 48 kHz (buffered reads and linear interpolation), as a fraction of
//                            real time: processor time of the calling thread inside processBlock
//                            per second of audio, blocks of 512, median of five runs
//   ara/render/corrected     the same regions with committed corrections over their whole
//                            length (one windowed-sinc read per sample and channel, at fractional
//                            positions since the corrections are at the sources' 44.1 kHz)
//   ara/capture              capture of four 10-minute mono 48 kHz regions on four sequences:
//                            wall seconds, and the process's peak resident memory before and after
//   ara/archive/store        the host storing four, then two, 10-minute stereo 48 kHz corrections
//   ara/archive/restore      (committed segments) into its archive, and restoring that archive into
//                            a fresh document: wall and process processor seconds (the in-process
//                            host's work included), the resident memory before and its peak
//                            during the operation, and the host's write calls for the store. Four
//                            such corrections hold 879 MiB of samples, more than a restore accepts
//                            (512 MiB): that archive must be refused; two hold 439 MiB.
// Rendering is offline (the renderer waits for its readers), so every block does its work.
//
// Usage: bench_ara_renderer [--help] [render | capture | archive] (one case; all by default).
// Exit codes: 0 measured, 1 a case did not do its work or rendering ran slower than real time,
// 2 an unknown case.

#include "AraTestSession.h"
#include "TestAudio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

using namespace crv;

namespace
{

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
const char* const buildType = CORVANE_BUILD_TYPE;

double threadSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1e-9 * (double) now.tv_nsec;
}

double processSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
    return (double) now.tv_sec + 1e-9 * (double) now.tv_nsec;
}

/** Starts the peak resident memory afresh from what the process holds now (Linux). */
void resetPeak()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

/** The process's peak resident memory so far, in MiB. */
double peakMiB()
{
    std::ifstream status ("/proc/self/status");
    std::string line;
    while (std::getline (status, line))
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::stod (line.substr (6)) / 1024.0;
    return 0.0;
}

/** Plays `seconds` of the timeline; returns the fraction of real time and the output's peak. */
std::pair<double, float> play (test::AraSession& session, double seconds)
{
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    double busy = 0.0;
    float peak = 0.0f;
    const int blocks = (int) (seconds * rate / blockSize);
    for (int k = 0; k < blocks; ++k)
    {
        block.clear();
        session.head.seconds = k * blockSize / rate;
        const double t0 = threadSeconds();
        session.processor->processBlock (block, midi);
        busy += threadSeconds() - t0;
        peak = std::max (peak, block.getMagnitude (0, 0, blockSize));
    }
    return { busy / (blocks * blockSize / rate), peak };
}

int renderCase (bool corrected)
{
    const double seconds = 20.0;
    test::AraSession session;
    const double sourceRate = 44100.0;
    const auto audio = test::noise (2, (int) (sourceRate * seconds), 0.3f, 1);
    {
        const test::AraHost::EditCycle cycle (session.host);
        for (int k = 0; k < 2; ++k)
            session.host.addRegion (session.host.addModification (session.host.addSource (audio, sourceRate, "src" + juce::String (k)), "mod" + juce::String (k)),
                                    session.host.addSequence ("Mic " + juce::String (k)), { 0.0, seconds, 0.0 });
    }
    session.bindAndPrepare (rate, blockSize, false);
    session.processor->capture (true);
    if (session.processor->getClips().size() != 2)
    {
        std::printf ("capture failed: %s\n", session.processor->getStatus().toRawUTF8());
        return 1;
    }

    if (corrected)
    {
        std::vector<AlignmentResult> results;
        for (const auto& clip : session.processor->getClips())
        {
            AlignmentResult r;
            r.target = clip;
            r.rendered = test::noise (2, clip->audio.getNumSamples(), 0.2f, 7);
            results.push_back (std::move (r));
        }
        ProcessorTestAccess::setResults (*session.processor, std::move (results));
        session.processor->apply();
        if (! session.processor->isApplied())
        {
            std::printf ("apply failed: %s\n", session.processor->getStatus().toRawUTF8());
            return 1;
        }
    }

    std::vector<double> fractions;
    float peak = 0.0f;
    for (int run = 0; run < 5; ++run)
    {
        const auto [fraction, runPeak] = play (session, seconds - 1.0);
        fractions.push_back (fraction);
        peak = runPeak;
    }
    std::sort (fractions.begin(), fractions.end());
    std::printf ("ara/render/%s/48000 Hz stereo from 44100 Hz sources, 2 regions, block %d, %s: %.5f of real time\n",
                 corrected ? "corrected" : "uncorrected", blockSize, buildType, fractions[2]);
    return peak > 0.0f && fractions[2] < 1.0 ? 0 : 1;
}

int captureCase()
{
    const double seconds = 600.0;
    test::AraSession session;
    {
        const test::AraHost::EditCycle cycle (session.host);
        for (int k = 0; k < 4; ++k)
            session.host.addRegion (session.host.addModification (session.host.addSource (test::noise (1, (int) (rate * seconds), 0.3f, k + 1), rate,
                                                                                        "src" + juce::String (k)), "mod" + juce::String (k)),
                                    session.host.addSequence ("Mic " + juce::String (k)), { 0.0, seconds, 0.0 });
    }
    session.bindAndPrepare (rate, blockSize, false);

    const double before = peakMiB();
    const auto start = std::chrono::steady_clock::now();
    session.processor->capture (true);
    const double elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const double after = peakMiB();

    const bool ok = session.processor->getClips().size() == 4;
    std::printf ("ara/capture/four 10-minute mono regions, 48000 Hz, %s: %.2f s\n", buildType, elapsed);
    std::printf ("ara/capture/peak resident memory (the host's sources and the clips hold %.0f MiB each): %.0f MiB before, %.0f MiB after\n",
                 4 * seconds * rate * 4 / 1048576.0, before, after);
    if (! ok)
        std::printf ("capture failed: %s\n", session.processor->getStatus().toRawUTF8());
    return ok ? 0 : 1;
}

/** Regions of 10-minute stereo sources at 48 kHz, each on its own sequence. The host holds only a
    second of each source: the corrections are made here, not analysed, so nothing reads the rest. */
struct LongRegions : test::AraSession
{
    static constexpr double seconds = 600.0;

    explicit LongRegions (int count)
    {
        const test::AraHost::EditCycle cycle (host);
        for (int k = 0; k < count; ++k)
            host.addRegion (host.addModification (host.addLongSource (test::noise (2, 48000, 0.3f, k + 1), 48000.0, "src" + juce::String (k),
                                                                      (juce::int64) (48000.0 * seconds)),
                                                  "mod" + juce::String (k)),
                            host.addSequence ("Mic " + juce::String (k)), { 0.0, seconds, 0.0 });
        bindAndPrepare (48000.0, blockSize, false);
    }

    Document* document() const
    {
        return dynamic_cast<Document*> (juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController (renderer()->getDocumentController()));
    }
};

/** Store and restore of `count` regions' 10-minute stereo corrections. An archive holding more
    samples than the restore accepts (512 MiB) must be refused whole. */
int archiveCase (int count)
{
    const int frames = (int) (rate * LongRegions::seconds);
    const double audioMiB = count * (double) frames * 2 * 4 / 1048576.0;
    const bool withinLimit = count * (int64_t) frames * 2 * 4 <= Document::maximumArchiveAudioBytes;
    std::optional<juce::MemoryBlock> stored;
    double storeSeconds = 0.0, storeCpu = 0.0, storeBefore = 0.0, storeAfter = 0.0;
    long hostWrites = -1;
    {
        LongRegions session (count);
        auto* document = session.document();
        if (document == nullptr)
            return 1;

        // One Apply per region, so only one correction at a time is held outside the document.
        int seed = 11;
        for (auto* region : document->collectPlaybackRegions())
        {
            auto clip = std::make_shared<Clip>();
            clip->id = regionIdentifier (*region);
            clip->sampleRate = rate;
            std::vector<AlignmentResult> results (1);
            results[0].target = clip;
            results[0].rendered = test::noise (2, frames, 0.2f, seed++);
            ara::applyCorrections (*session.processor, document->editGeneration, results, true);
        }

        resetPeak();
        storeBefore = peakMiB();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processSeconds();
        stored = session.host.store();
        storeCpu = processSeconds() - cpuStart;
        storeSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        storeAfter = peakMiB();
        if (const auto cost = session.host.storeCost())
            hostWrites = cost->writes;
    }

    std::printf ("ara/archive/store/%d 10-minute stereo 48000 Hz corrections (%.0f MiB of samples), %s: %.2f s wall, %.2f s processor time\n",
                 count, audioMiB, buildType, storeSeconds, storeCpu);
    std::printf ("ara/archive/store/%d regions, resident memory: %.0f MiB before, peak %.0f MiB during\n", count, storeBefore, storeAfter);
    std::printf ("ara/archive/store/%d regions, host write calls: %ld\n", count, hostWrites);
    if (! stored.has_value() || stored->getSize() < (size_t) (audioMiB * 1048576.0))
    {
        std::printf ("store failed\n");
        return 1;
    }

    LongRegions reopened (count);
    resetPeak();
    const double restoreBefore = peakMiB();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processSeconds();
    const bool restored = reopened.host.restore (*stored);
    const double restoreCpu = processSeconds() - cpuStart;
    const double restoreSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const double restoreAfter = peakMiB();
    std::printf ("ara/archive/restore/%d regions into a fresh document, %s: %.2f s wall, %.2f s processor time%s\n", count, buildType,
                 restoreSeconds, restoreCpu,
                 withinLimit ? "" : " (refused: above the archive's 512 MiB of samples)");
    std::printf ("ara/archive/restore/%d regions, resident memory: %.0f MiB before, peak %.0f MiB during\n", count, restoreBefore, restoreAfter);
    const bool ok = withinLimit ? restored && ara::hasStoredCorrections (*reopened.processor)
                                : ! restored && ! ara::hasStoredCorrections (*reopened.processor);
    if (! ok)
        std::printf ("restore did not do what the limit says\n");
    return ok ? 0 : 1;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::strcmp (argv[1], "--help") == 0)
    {
        std::printf ("bench_ara_renderer: the ARA renderer's cost (uncorrected and corrected) and the capture of four\n"
                     "10-minute regions, and the archive's store and restore of four 10-minute corrections.\n"
                     "Usage: bench_ara_renderer [--help] [render | capture | archive]. Exit 0 when measured, 1 when a case failed,\n"
                     "2 for an unknown case.\n");
        return 0;
    }

    const std::string only = argc > 1 ? argv[1] : "";
    if (! (only.empty() || only == "render" || only == "capture" || only == "archive"))
    {
        std::printf ("bench_ara_renderer: unknown case '%s'; see --help\n", only.c_str());
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI framework;
    int failures = 0;
    if (only.empty() || only == "render")
    {
        failures += renderCase (false);
        failures += renderCase (true);
    }
    if (only.empty() || only == "capture")
        failures += captureCase();
    if (only.empty() || only == "archive")
    {
        failures += archiveCase (4);
        failures += archiveCase (2);
    }
    return failures == 0 ? 0 : 1;
}

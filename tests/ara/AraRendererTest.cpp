// The playback renderer: it steps aside during host edits, resamples sources and segments at
// other rates, plays two segments of one modification, and plays the source when corrections
// are switched off or the plug-in is bypassed. Its audio callback touches no heap.

#include "AraTestSession.h"
#include "HeapHooks.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using namespace crv;
using crv::test::AraSession;

namespace
{

float maxDifference (const juce::AudioBuffer<float>& a, int aFrom, const juce::AudioBuffer<float>& b, int bFrom,
                     int count, int channel = 0)
{
    float worst = 0.0f;
    for (int i = 0; i < count; ++i)
        worst = std::max (worst, std::abs (a.getSample (channel, aFrom + i) - b.getSample (channel, bFrom + i)));
    return worst;
}

juce::AudioBuffer<float> sine (int samples, double rate, double hz, float amplitude, double phase = 0.0)
{
    juce::AudioBuffer<float> b (1, samples);
    for (int i = 0; i < samples; ++i)
        b.setSample (0, i, (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate + phase)));
    return b;
}

/** One region of a source at `sourceRate` on one sequence, from 0.5 s of its source, at 1 s. */
struct OneRegion : AraSession
{
    juce::AudioBuffer<float> source;
    explicit OneRegion (juce::AudioBuffer<float> audio, double sourceRate) : source (std::move (audio))
    {
        const test::AraHost::EditCycle cycle (host);
        host.addRegion (host.addModification (host.addSource (source, sourceRate, "src", "one.wav"), "mod"),
                        host.addSequence ("Track"), { 0.5, 1.0, 1.0 });
    }
};

} // namespace

TEST (AraRenderer, ReturnsFalseDuringAHostEditCycleAndLeavesTheBlockAlone)
{
    OneRegion session (test::noise (1, 88200, 0.3f, 1), 44100.0);
    session.bindAndPrepare();
    auto* renderer = session.renderer();
    ASSERT_NE (renderer, nullptr);

    juce::AudioBuffer<float> block (2, 256);
    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying (true);
    position.setTimeInSeconds (1.25);

    // The host edits on its own thread while the audio thread renders (the lock lets the editing
    // thread itself read).
    session.host.documentController().beginEditing();
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.75f, 256);
    bool produced = true;
    std::thread audio ([&] { produced = renderer->processBlock (block, juce::AudioProcessor::Realtime::yes, position); });
    audio.join();
    EXPECT_FALSE (produced);
    EXPECT_EQ (block.getSample (1, 100), 0.75f);
    session.host.documentController().endEditing();

    EXPECT_TRUE (renderer->processBlock (block, juce::AudioProcessor::Realtime::no, position));
    EXPECT_EQ (block.getSample (0, 100), session.source.getSample (0, 22050 + 11025 + 100));

    // A stopped transport renders silence.
    position.setIsPlaying (false);
    EXPECT_TRUE (renderer->processBlock (block, juce::AudioProcessor::Realtime::no, position));
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f);
}

TEST (AraRenderer, SourcesAndSegmentsAtOtherRatesAreResampled)
{
    // A 300 Hz source at 22050 Hz played at 48000 Hz by linear interpolation; then a segment (at
    // the clip's 22050 Hz) over part of the region, read by the windowed sinc at its own rate.
    OneRegion session (sine (2 * 22050, 22050.0, 300.0, 0.5f), 22050.0);
    session.bindAndPrepare (48000.0, 480);

    const auto out = session.render (1.0, 48000);
    const auto expected = sine (48000, 48000.0, 300.0, 0.5f, 2.0 * juce::MathConstants<double>::pi * 300.0 * 0.5);
    EXPECT_LT (maxDifference (out, 0, expected, 0, 47000), 2e-3f);

    uint64_t generation = 0;
    const auto clips = ara::captureRegions (*session.processor, generation);
    ASSERT_EQ (clips.size(), 1u);
    EXPECT_EQ (clips.front()->sampleRate, 22050.0);
    AlignmentResult result;
    result.target = clips.front();
    result.rendered = sine (11025, 22050.0, 440.0, 0.3f);   // 0.5 s of the region, at the clip's rate
    std::vector<AlignmentResult> results;
    results.push_back (std::move (result));
    ara::applyCorrections (*session.processor, generation, results, true);

    const auto played = session.render (1.0, 48000);
    const auto correctedAt48k = sine (24000, 48000.0, 440.0, 0.3f);
    EXPECT_LT (maxDifference (played, 100, correctedAt48k, 100, 23800), 2e-3f) << "the segment, resampled";
    EXPECT_LT (maxDifference (played, 24100, expected, 24100, 22900), 2e-3f) << "the source after it";
}

TEST (AraRenderer, TwoRegionsOfOneModificationEachPlayTheirSegment)
{
    // One take cut into two regions; each gets its own segment in the one modification.
    const auto take = test::noise (1, 4 * 44100, 0.3f, 2);
    AraSession session;
    int regionA = 0, regionB = 0;
    {
        const test::AraHost::EditCycle cycle (session.host);
        const int boom = session.host.addSequence ("Boom"), lav = session.host.addSequence ("Lav");
        const int mod = session.host.addModification (session.host.addSource (take, 44100.0, "take"), "mod-take");
        regionA = session.host.addRegion (mod, lav, { 0.5, 0.5, 1.0 });
        regionB = session.host.addRegion (mod, lav, { 2.0, 0.5, 3.0 });
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 44100.0, "boom"), "mod-boom"),
                                boom, { 0.0, 0.1, 10.0 });
    }
    juce::ignoreUnused (regionA, regionB);
    session.bindAndPrepare();
    session.processor->capture (true);
    const auto clips = session.processor->getClips();
    ASSERT_EQ (clips.size(), 3u) << session.processor->getStatus();

    const auto correctedA = test::noise (1, 22050, 0.2f, 11), correctedB = test::noise (1, 22050, 0.2f, 12);
    AlignmentResult a, b;
    a.target = clips[1];   // clips[0] is the boom's region: its sequence comes first
    a.rendered.makeCopyOf (correctedA);
    b.target = clips[2];
    b.rendered.makeCopyOf (correctedB);
    std::vector<AlignmentResult> results;
    results.push_back (std::move (a));
    results.push_back (std::move (b));
    ProcessorTestAccess::setResults (*session.processor, std::move (results));
    session.processor->apply();
    ASSERT_TRUE (session.processor->isApplied()) << session.processor->getStatus();

    EXPECT_LT (maxDifference (session.render (1.0, 22050), 0, correctedA, 0, 22050), 1e-5f);
    EXPECT_LT (maxDifference (session.render (3.0, 22050), 0, correctedB, 0, 22050), 1e-5f);

    // Bypassed, every region plays its source.
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    session.head.seconds = 3.0;
    block.clear();
    session.processor->processBlockBypassed (block, midi);
    EXPECT_LT (maxDifference (block, 0, take, 2 * 44100, 512), 1e-5f);
}

TEST (AraRenderer, ProcessBlockUsesNoHeapOnTheAudioThread)
{
    const auto take = test::noise (2, 3 * 44100, 0.3f, 2);
    AraSession session;
    {
        const test::AraHost::EditCycle cycle (session.host);
        const int boom = session.host.addSequence ("Boom"), lav = session.host.addSequence ("Lav");
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 44100.0, "a"), "mod-a"), boom, { 0.0, 2.0, 0.0 });
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 22050.0, "b"), "mod-b"), lav, { 0.5, 2.0, 0.0 });
    }
    session.bindAndPrepare (44100.0, 512, true);
    session.processor->capture (true);
    ASSERT_EQ (session.processor->getClips().size(), 2u) << session.processor->getStatus();
    AlignmentResult r;
    r.target = session.processor->getClips()[1];
    r.rendered = test::noise (2, 22050, 0.1f, 4);
    ProcessorTestAccess::setResults (*session.processor, { std::move (r) });

    // Let the readers buffer ahead, so realtime blocks find their data.
    juce::Thread::sleep (300);

    long audioThreadHeapCalls = 0;
    auto renderCounted = [&] (bool bypassed)
    {
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> block (2, 512);
            juce::MidiBuffer midi;
            const test::CountHeapCalls counted;
            for (int k = 0; k < 100; ++k)
            {
                session.head.seconds = k * 512 / 44100.0;
                if (bypassed)
                    session.processor->processBlockBypassed (block, midi);
                else
                    session.processor->processBlock (block, midi);
            }
            audioThreadHeapCalls += counted.count();
        });
        audio.join();
    };

    renderCounted (false);
    EXPECT_EQ (audioThreadHeapCalls, 0) << "uncorrected";
    session.processor->audition (true);
    renderCounted (false);
    EXPECT_EQ (audioThreadHeapCalls, 0) << "auditioned";
    session.processor->apply();
    renderCounted (false);
    renderCounted (true);
    EXPECT_EQ (audioThreadHeapCalls, 0) << "applied and bypassed";
}

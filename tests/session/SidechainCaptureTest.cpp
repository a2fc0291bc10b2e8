// The "Reference" sidechain path end to end: a simulated host plays a timeline through the real
// processBlock on an audio thread of its own, the message loop runs the processor's timer, and
// the output is compared sample by sample with what the host fed in.

#include "ProcessorTestAccess.h"
#include "ReplayExpectations.h"
#include "SimulatedHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <limits>

#include <cmath>

using namespace crv;
using crv::test::pumpTimerTicks;
using crv::test::pumpUntil;
using Transport = crv::test::SimulatedHost::Transport;
using crv::test::correctionOf;
using crv::test::playsCorrectedStretch;

namespace
{

constexpr double pi = juce::MathConstants<double>::pi;

const juce::String capturing = "Capturing up to 30 seconds. Play dialogue, then press Stop capture.";
const juce::String finishing = "Finishing sidechain capture...";
const juce::String rejected = "Capture rejected: enable the reference input and play continuously without seeking.";
const juce::String jumped = "Capture rejected: the timeline jumped (a seek or a loop). Play the dialogue through without seeking, then capture again.";
const juce::String untimed = "Capture rejected: the host gave no timeline position. Capture needs a host that reports where it plays.";
const juce::String referenceGone = "Capture rejected: the Reference sidechain went away while recording. Keep it enabled, then capture again.";
const juce::String referenceSilent = "Capture rejected: no signal on the Reference input. Route the primary microphone to the Reference sidechain, then capture again.";
const juce::String noSidechain = "Enable the Reference sidechain and route your primary microphone to it first.";

juce::String capturedStatus (const char* seconds)
{
    return juce::String ("Captured ") + seconds + " seconds. Analyze, then replay the same timeline.";
}

/** A processor on a host whose timeline carries noise on the main input and on the sidechain. */
struct Rig
{
    explicit Rig (int mainChannels = 2, int referenceChannels = 1, double rate = 48000.0, double seconds = 8.0)
        : host (processor, rate)
    {
        const int length = (int) (seconds * rate);
        host.target = test::noise (mainChannels, length, 0.5f, 1);
        host.reference = test::noise (juce::jmax (1, referenceChannels), length, 0.5f, 2);
        EXPECT_TRUE (host.configure (mainChannels, referenceChannels, 1024));
    }

    /** The main output of [from, from + seconds) of the timeline, played on an audio thread. */
    juce::AudioBuffer<float> play (double from, double seconds, int blockSize = 441, Transport transport = {})
    {
        return host.render (host.toSamples (from), (int) host.toSamples (seconds), blockSize, transport);
    }

    /** Presses "Stop capture" if the capture still records, then lets the timer finish it. */
    void finishCapture()
    {
        if (processor.isCapturing())
        {
            processor.capture (false);
            EXPECT_EQ (processor.getStatus(), finishing);
        }
        EXPECT_TRUE (pumpUntil ([&] { return ProcessorTestAccess::capturedSamples (processor) < 0; }));
    }

    /** Analyses with a stand-in engine whose corrected audio is made by render, then applies. */
    void applyCorrection (std::function<juce::AudioBuffer<float> (const Clip&)> render)
    {
        ProcessorTestAccess::setAnalysisFunction (processor, [render] (auto&, ClipPtr target, auto&, auto&, auto)
        {
            AlignmentResult r;
            r.target = target;
            r.rendered = render (*target);
            return r;
        });
        processor.analyze();
        ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }))
            << processor.getStatus();
        processor.apply();
        ASSERT_TRUE (processor.isApplied()) << processor.getStatus();
    }

    /** What the host feeds the main input. */
    test::TimelineSignal input() const { return test::timelineOf (host.target); }

    Processor processor;
    test::SimulatedHost host;
};

/** Channel ch of clip audio against the source signal from sample first on (a mono source feeds
    every channel). */
::testing::AssertionResult clipHolds (const Clip& clip, const juce::AudioBuffer<float>& source, int first)
{
    for (int ch = 0; ch < clip.audio.getNumChannels(); ++ch)
        for (int i = 0; i < clip.audio.getNumSamples(); ++i)
        {
            const float expected = source.getSample (std::min (ch, source.getNumChannels() - 1), first + i);
            if (clip.audio.getSample (ch, i) != expected)
                return ::testing::AssertionFailure() << clip.id << " channel " << ch << " sample " << i << ": "
                                                     << clip.audio.getSample (ch, i) << " instead of " << expected;
        }
    return ::testing::AssertionSuccess();
}

/** count samples of a clip from sample from on. */
Clip slice (const Clip& clip, int from, int count)
{
    Clip part;
    part.id = clip.id;
    part.audio.setSize (clip.audio.getNumChannels(), count);
    for (int ch = 0; ch < clip.audio.getNumChannels(); ++ch)
        part.audio.copyFrom (ch, 0, clip.audio, ch, from, count);
    return part;
}

} // namespace

//==============================================================================
TEST (SidechainCapture, RefusedWithoutAnEnabledReference)
{
    Rig rig (2, 0);
    ASSERT_FALSE (rig.processor.getBus (true, 1)->isEnabled());
    rig.processor.capture (false);
    EXPECT_EQ (rig.processor.getStatus(), noSidechain);
    EXPECT_FALSE (rig.processor.isCapturing());
    EXPECT_EQ (ProcessorTestAccess::captureKeeperSize (rig.processor), 0u);

    // The same instance captures once the host enables the sidechain.
    ASSERT_TRUE (rig.host.configure (2, 1, 1024));
    rig.processor.capture (false);
    EXPECT_EQ (rig.processor.getStatus(), capturing);
    EXPECT_TRUE (rig.processor.isCapturing());
}

TEST (SidechainCapture, StoppedTransportRecordsNothingAndStopRejects)
{
    Rig rig;
    rig.processor.capture (false);
    const auto output = rig.play (2.0, 1.0, 441, { true, false, true });
    EXPECT_EQ (ProcessorTestAccess::capturedSamples (rig.processor), 0);
    EXPECT_TRUE (rig.processor.isCapturing());
    EXPECT_TRUE (test::passesInput (output, rig.host.toSamples (2.0), rig.input()));
    EXPECT_FALSE (rig.processor.isHostPlaying());
    // 108 whole blocks of 441, then the last block of 372 samples.
    EXPECT_EQ (rig.processor.getPlayheadSeconds(), (96000.0 + 108 * 441) / 48000.0);

    rig.finishCapture();
    EXPECT_EQ (rig.processor.getStatus(), rejected);
    EXPECT_TRUE (rig.processor.getClips().empty());
}

TEST (SidechainCapture, OnlyAContinuousStretchIsKept)
{
    // Half a second from 2.5 s, then half a second more that continues, jumps, or loses its time.
    struct Case
    {
        const char* name;
        int jumpSamples;          // added to the continuing timeline position
        Transport second;
        bool disableReference;
        juce::String status;
        int recorded;             // samples in the clips when kept
    };
    const Case cases[] = {
        { "exactly continuous", 0, {}, false, capturedStatus ("1.00"), 48000 },
        { "a jump of 0.019 s stays within the tolerance", 912, {}, false, capturedStatus ("1.00"), 48000 },
        { "a seek forward by 0.021 s", 1008, {}, false, jumped, 0 },
        { "a seek back by 0.5 s", -24000, {}, false, jumped, 0 },
        { "blocks without a time in seconds", 0, { true, true, false }, false, untimed, 0 },
        { "blocks without any position count as stopped", 0, { false, true, true }, false, capturedStatus ("0.50"), 24000 },
        { "the sidechain disabled while recording", 0, {}, true, referenceGone, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        const auto start = rig.host.toSamples (2.5);
        rig.processor.capture (false);
        const auto firstHalf = rig.host.render (start, 24000, 441);

        if (c.disableReference)
        {
            ASSERT_TRUE (rig.host.configure (2, 0, 1024));
        }

        const auto secondHalf = rig.host.render (start + 24000 + c.jumpSamples, 24000, 441, c.second);
        rig.finishCapture();

        EXPECT_EQ (rig.processor.getStatus(), c.status);
        // Capture only listens: the target passes through unchanged all along.
        EXPECT_TRUE (test::passesInput (firstHalf, start, rig.input()));
        EXPECT_TRUE (test::passesInput (secondHalf, start + 24000 + c.jumpSamples, rig.input()));

        const auto& clips = rig.processor.getClips();
        if (c.recorded == 0)
        {
            EXPECT_TRUE (clips.empty());
            continue;
        }

        ASSERT_EQ (clips.size(), 2u);
        EXPECT_EQ (clips[0]->audio.getNumSamples(), c.recorded);
        EXPECT_EQ (clips[1]->audio.getNumSamples(), c.recorded);
        EXPECT_EQ (clips[0]->position, 2.5);
        // Blocks after a small jump are appended where the recording stood.
        EXPECT_TRUE (clipHolds (slice (*clips[1], 0, 24000), rig.host.target, (int) start));
        if (c.recorded > 24000)
        {
            EXPECT_TRUE (clipHolds (slice (*clips[1], 24000, 24000), rig.host.target, (int) (start + 24000 + c.jumpSamples)));
        }
    }
}

TEST (SidechainCapture, TheFirstBlocksOfARollMaySettleAtEveryBlockSizeAndRate)
{
    // A host settling its timeline as a roll starts: the first block's position is one block off
    // (behind or ahead); from the second block on, time and audio agree. The recording starts
    // again at the second block and keeps its place on the timeline.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
        for (int block : { 64, 256, 1024, 2048, 4096, 8192 })
            for (int firstOff : { -1, 1 })
            {
                SCOPED_TRACE (juce::String (rate) + " Hz, blocks of " + juce::String (block)
                              + (firstOff < 0 ? ", first block reported behind" : ", first block reported ahead"));
                Rig rig (2, 1, rate, 4.0);
                ASSERT_TRUE (rig.host.configure (2, 1, block));
                const auto start = rig.host.toSamples (0.75);
                const int length = (int) (rate * 1.5);

                rig.processor.capture (false);
                juce::AudioBuffer<float> output (2, block + length);
                rig.host.playOnAudioThread (start, block, block, output, 0, {}, (juce::int64) firstOff * block);
                rig.host.playOnAudioThread (start + block, length, block, output, block);
                rig.finishCapture();

                ASSERT_EQ (rig.processor.getClips().size(), 2u) << rig.processor.getStatus();
                const auto& target = *rig.processor.getClips()[1];
                EXPECT_EQ (target.position, (double) (start + block) / rate);
                EXPECT_EQ (target.audio.getNumSamples(), length);
                EXPECT_TRUE (clipHolds (slice (target, 0, length), rig.host.target, (int) (start + block)));
                EXPECT_TRUE (clipHolds (slice (*rig.processor.getClips()[0], 0, length), rig.host.reference, (int) (start + block)));
            }
}

TEST (SidechainCapture, AJumpAfterTheRollHasSettledIsStillASeek)
{
    // A jump a settling host may make at the start rejects the recording once it is under way:
    // by then it is a seek, a loop or a dropout of the host.
    for (int block : { 256, 8192 })
    {
        SCOPED_TRACE ("blocks of " + juce::String (block));
        Rig rig (2, 1, 48000.0, 6.0);
        ASSERT_TRUE (rig.host.configure (2, 1, block));
        rig.processor.capture (false);
        const int recorded = std::max (5 * block, 24000);
        const auto first = rig.host.render (48000, recorded, block);
        const auto second = rig.host.render (48000 + recorded + block + 1440, 48000, block);
        rig.finishCapture();
        EXPECT_EQ (rig.processor.getStatus(), jumped);
        EXPECT_TRUE (rig.processor.getClips().empty());
    }
}

TEST (SidechainCapture, ASilentReferenceIsRejectedWithItsReason)
{
    Rig rig;
    rig.host.reference.clear();
    rig.processor.capture (false);
    rig.play (1.0, 1.0, 512);
    rig.finishCapture();
    EXPECT_EQ (rig.processor.getStatus(), referenceSilent);
    EXPECT_TRUE (rig.processor.getClips().empty());
}

TEST (SidechainCapture, CapturedClipsCarryTheTimelineAndBothSignals)
{
    Rig rig;
    rig.processor.capture (false);
    rig.play (3.25, 0.75, 512);
    rig.finishCapture();

    ASSERT_EQ (rig.processor.getStatus(), capturedStatus ("0.75"));
    const auto& clips = rig.processor.getClips();
    ASSERT_EQ (clips.size(), 2u);
    const struct { const char* id; const char* name; const char* label; } expected[] = {
        { "reference", "Captured reference", "Primary / Reference" },
        { "target", "Captured target", "Target" },
    };
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ (clips[i]->id, expected[i].id);
        EXPECT_EQ (clips[i]->name, expected[i].name);
        EXPECT_EQ (clips[i]->trackLabel, expected[i].label);
        EXPECT_EQ (clips[i]->position, 3.25);
        EXPECT_EQ (clips[i]->sampleRate, 48000.0);
        EXPECT_EQ (clips[i]->sourceOffset, 0.0);
        EXPECT_EQ (clips[i]->audio.getNumSamples(), 36000);
    }
    EXPECT_EQ (rig.processor.getPrimaryTrack(), "Primary / Reference");
    EXPECT_EQ (rig.processor.getTrackLabels(), juce::StringArray ("Primary / Reference", "Target"));
    EXPECT_TRUE (clipHolds (*clips[0], rig.host.reference, 3 * 48000 + 12000));
    EXPECT_TRUE (clipHolds (*clips[1], rig.host.target, 3 * 48000 + 12000));
}

TEST (SidechainCapture, EndsByItselfAfterThirtySeconds)
{
    Rig rig (2, 1, 48000.0, 33.0);
    rig.processor.capture (false);
    // 31 seconds of playback, no Stop: recording ends at 30 s and the clips appear at a tick.
    rig.play (1.0, 31.0, 512);
    EXPECT_FALSE (rig.processor.isCapturing());
    ASSERT_TRUE (pumpUntil ([&] { return rig.processor.getStatus() == capturedStatus ("30.00"); }))
        << rig.processor.getStatus();

    const auto& clips = rig.processor.getClips();
    ASSERT_EQ (clips.size(), 2u);
    EXPECT_EQ (clips[1]->audio.getNumSamples(), 1440000);
    EXPECT_EQ (clips[1]->audio.getNumChannels(), 2);
    EXPECT_TRUE (clipHolds (*clips[0], rig.host.reference, 48000));
    EXPECT_TRUE (clipHolds (*clips[1], rig.host.target, 48000));
}

TEST (SidechainCapture, ReferenceClipHasOneChannelPerInsertChannel)
{
    // Every accepted layout: the clips have the insert's channel count; a mono reference into a
    // stereo insert gives two equal reference channels.
    const struct { int main, reference; } layouts[] = { { 2, 1 }, { 2, 2 }, { 1, 2 }, { 1, 1 } };

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (juce::String (layout.main) + " in, reference " + juce::String (layout.reference));
        Rig rig (layout.main, layout.reference);
        rig.processor.capture (false);
        rig.play (1.0, 0.3, 301);
        rig.finishCapture();
        ASSERT_EQ (rig.processor.getStatus(), capturedStatus ("0.30"));

        const auto& reference = rig.processor.getClips().at (0)->audio;
        const auto& target = rig.processor.getClips().at (1)->audio;
        EXPECT_EQ (reference.getNumChannels(), layout.main);
        EXPECT_EQ (target.getNumChannels(), layout.main);
        EXPECT_TRUE (clipHolds (*rig.processor.getClips()[0], rig.host.reference, 48000));
        EXPECT_TRUE (clipHolds (*rig.processor.getClips()[1], rig.host.target, 48000));

        if (layout.main == 2 && layout.reference == 1)
        {
            for (int i = 0; i < reference.getNumSamples(); ++i)
                ASSERT_EQ (reference.getSample (0, i), reference.getSample (1, i)) << i;
        }
    }
}

TEST (SidechainCapture, StopThenCaptureAgainBeforeTheTickKeepsTheNewCapture)
{
    Rig rig;
    rig.processor.capture (false);
    rig.play (1.0, 0.5);
    rig.processor.capture (false);   // Stop capture
    EXPECT_EQ (rig.processor.getStatus(), finishing);
    rig.processor.capture (false);   // capture anew before the timer has finished the old one
    EXPECT_EQ (rig.processor.getStatus(), capturing);

    pumpTimerTicks();
    EXPECT_TRUE (rig.processor.isCapturing()) << rig.processor.getStatus();
    EXPECT_EQ (rig.processor.getStatus(), capturing);

    rig.play (4.0, 0.4);
    rig.finishCapture();
    EXPECT_EQ (rig.processor.getStatus(), capturedStatus ("0.40"));
    ASSERT_EQ (rig.processor.getClips().size(), 2u);
    EXPECT_EQ (rig.processor.getClips()[1]->position, 4.0);
}

//==============================================================================
TEST (SidechainCapture, AfterApplyTheCorrectedStretchReplacesTheInput)
{
    // The capture starts at a block time that is no round number of seconds, as it will in a
    // host; the corrected stretch must still begin and end on exactly the captured samples.
    Rig rig;
    const juce::int64 begin = 144006, end = begin + 48000, first = 120000;
    rig.processor.capture (false);
    rig.host.render (begin, 48000, 441);
    rig.finishCapture();
    ASSERT_EQ (rig.processor.getStatus(), capturedStatus ("1.00"));

    const auto corrected = test::noise (2, 48000, 0.25f, 77);
    rig.applyCorrection ([&] (const Clip& target)
    {
        EXPECT_EQ (target.audio.getNumSamples(), corrected.getNumSamples());
        return corrected;
    });

    const auto fromCorrection = correctionOf (corrected, begin);

    // From before the captured stretch to after it, in odd and even block sizes.
    for (int blockSize : { 441, 512, 1024, 7 })
    {
        SCOPED_TRACE ("block size " + juce::String (blockSize));
        const auto output = rig.host.render (first, 96000, blockSize);
        EXPECT_TRUE (playsCorrectedStretch (output, first, begin, end, rig.input(), fromCorrection));
    }

    // Stopped transport, or the stretch played after Revert: the input passes.
    EXPECT_TRUE (test::passesInput (rig.host.render (first, 96000, 512, { true, false, true }), first, rig.input()));
    rig.processor.revert();
    EXPECT_TRUE (test::passesInput (rig.host.render (first, 96000, 512), first, rig.input()));

    // Silence in gives silence out wherever nothing is replayed.
    rig.processor.apply();
    rig.host.target.clear();
    const auto output = rig.host.render (first, 96000, 512);
    EXPECT_TRUE (playsCorrectedStretch (output, first, begin, end, rig.input(), fromCorrection));
    EXPECT_EQ (output.getMagnitude (0, (int) (begin - first)), 0.0f);
    EXPECT_EQ (output.getMagnitude ((int) (end - first), (int) (first + 96000 - end)), 0.0f);
}

TEST (SidechainCapture, ReplayFillsEveryOutputChannel)
{
    // Corrected audio with fewer channels than the output repeats its last channel.
    const struct { int main, rendered; } layouts[] = { { 1, 1 }, { 2, 2 }, { 2, 1 }, { 1, 2 } };

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (juce::String (layout.main) + " out, corrected " + juce::String (layout.rendered));
        Rig rig (layout.main, 1);
        ProcessorTestAccess::setClips (rig.processor,
                                       { test::makeClip (test::noise (layout.main, 24000, 0.1f, 5), 48000.0, 1.5, "Primary / Reference"),
                                         test::makeClip (test::noise (layout.main, 24000, 0.1f, 6), 48000.0, 1.5, "Target") });
        const auto corrected = test::noise (layout.rendered, 24000, 0.3f, 9);
        rig.applyCorrection ([&] (const Clip&) { return corrected; });

        const auto begin = rig.host.toSamples (1.5);
        const auto output = rig.play (1.0, 1.5, 500);
        EXPECT_TRUE (playsCorrectedStretch (output, rig.host.toSamples (1.0), begin, begin + 24000, rig.input(),
                                            correctionOf (corrected, begin)));
    }
}

TEST (SidechainCapture, ReplayKeepsItsTimeWhenTheHostRateChanges)
{
    // Captured at 48 kHz, replayed after the host has moved to another rate: the corrected audio
    // is read at its own rate, so it starts at the same time and keeps its pitch.
    Rig rig;
    rig.processor.capture (false);
    rig.play (1.0, 1.0, 480);
    rig.finishCapture();
    ASSERT_EQ (rig.processor.getStatus(), capturedStatus ("1.00"));

    auto tone = [] (int ch, double seconds)
    {
        return ch == 0 ? std::sin (2.0 * pi * 440.0 * seconds) : std::cos (2.0 * pi * 330.0 * seconds);
    };
    rig.applyCorrection ([&] (const Clip& target)
    {
        juce::AudioBuffer<float> out (2, target.audio.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                out.setSample (ch, i, (float) (0.5 * tone (ch, i / 48000.0)));
        return out;
    });

    for (double rate : { 44100.0, 96000.0 })
    {
        SCOPED_TRACE (juce::String (rate) + " Hz");
        ASSERT_TRUE (rig.host.configure (2, 1, 1024, rate));
        rig.host.target = test::noise (2, (int) (3.0 * rate), 0.5f, 3);
        rig.host.reference = test::noise (1, (int) (3.0 * rate), 0.5f, 4);

        const auto first = rig.host.toSamples (0.5);
        const auto output = rig.play (0.5, 2.0, 512);
        const auto begin = (juce::int64) std::ceil (1.0 * rate), end = (juce::int64) std::ceil (2.0 * rate);
        // Away from the edges, where the interpolation reaches past the corrected audio.
        const int margin = (int) std::ceil (20.0 * rate / 48000.0);
        const auto replayedTone = [&] (int ch, juce::int64 index) { return 0.5 * tone (ch, (double) index / rate - 1.0); };
        EXPECT_TRUE (playsCorrectedStretch (output, first, begin, end, rig.input(), replayedTone, 1e-3, margin));
    }
}

TEST (SidechainCapture, BypassedBlocksNeitherRecordNorReplay)
{
    Rig rig;
    // The transport last seen stopped at 7 s.
    rig.play (7.0, 0.01, 480, { true, false, true });
    ASSERT_EQ (rig.processor.getPlayheadSeconds(), 7.0);

    rig.processor.capture (false);
    const auto bypassed = rig.play (2.0, 1.0, 441, { true, true, true, true });
    EXPECT_TRUE (test::passesInput (bypassed, rig.host.toSamples (2.0), rig.input()));
    EXPECT_EQ (ProcessorTestAccess::capturedSamples (rig.processor), 0);
    EXPECT_EQ (ProcessorTestAccess::callbacksInFlight (rig.processor), 0);
    EXPECT_FALSE (rig.processor.isHostPlaying());
    EXPECT_EQ (rig.processor.getPlayheadSeconds(), 7.0);
    rig.finishCapture();
    EXPECT_EQ (rig.processor.getStatus(), rejected);

    ProcessorTestAccess::setClips (rig.processor, { test::makeClip (test::noise (2, 48000, 0.1f, 5), 48000.0, 2.0, "Primary / Reference"),
                                                    test::makeClip (test::noise (2, 48000, 0.1f, 6), 48000.0, 2.0, "Target") });
    rig.applyCorrection ([] (const Clip& target) { return test::noise (2, target.audio.getNumSamples(), 0.3f, 8); });
    EXPECT_TRUE (test::passesInput (rig.play (1.5, 2.0, 441, { true, true, true, true }), rig.host.toSamples (1.5), rig.input()));
    EXPECT_FALSE (test::passesInput (rig.play (1.5, 2.0, 441), rig.host.toSamples (1.5), rig.input()));
}

//==============================================================================
namespace
{
    /** The lag in samples (positive: a arrives later than b) with the largest correlation. */
    int bestLag (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to, int maximumLag)
    {
        int best = 0;
        double bestValue = -1e300;
        for (int lag = -maximumLag; lag <= maximumLag; ++lag)
        {
            double sum = 0.0;
            for (int i = from; i < to; ++i)
                sum += (double) a.getSample (0, i + lag) * b.getSample (0, i);
            if (sum > bestValue)
            {
                bestValue = sum;
                best = lag;
            }
        }
        return best;
    }
}

TEST (SidechainCapture, RealSpeechIsCapturedAnalysedAndReplayedInLine)
{
    // The whole path with the real analysis engine: speech on the sidechain, the same speech
    // 2 ms later (and quieter, with its own noise) on the insert; after Apply the replayed
    // target lines up with the reference.
    double fileRate = 0.0;
    const auto speech = test::readWav (test::testData ("speech/xmas.wav"), &fileRate);
    ASSERT_EQ (fileRate, 44100.0);
    const int length = speech.getNumSamples();
    const int start = 44100, delay = 88;

    Processor processor;
    test::SimulatedHost host (processor, 44100.0);
    host.reference.setSize (1, start + length + 44100);
    host.reference.clear();
    host.reference.copyFrom (0, start, speech, 0, 0, length);
    host.target = test::delayed (host.reference, delay, 0.7f);
    host.target.addFrom (0, 0, test::noise (1, host.target.getNumSamples(), 0.002f, 21), 0, 0, host.target.getNumSamples());
    ASSERT_TRUE (host.configure (1, 1, 512));

    processor.capture (false);
    host.render (start, length, 512);
    processor.capture (false);
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.getClips().empty(); })) << processor.getStatus();

    processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }, 120000))
        << processor.getStatus();
    ASSERT_EQ (processor.getStatus(), "Analyzed 1 / 1 targets. Apply to keep corrections.");
    processor.apply();

    const auto output = host.render (0, host.target.getNumSamples(), 512);
    const int from = start + 8820, to = start + length - 8820;
    EXPECT_EQ (bestLag (host.target, host.reference, from, to, 200), delay);
    EXPECT_NEAR (bestLag (output, host.reference, from, to, 200), 0, 1);
    // Outside the captured stretch the insert passes through.
    for (int i = 0; i < start; ++i)
        ASSERT_EQ (output.getSample (0, i), host.target.getSample (0, i)) << i;
}

TEST (SidechainCapture, AnUnusableHostRateKeepsTheLastOne)
{
    Rig rig;
    for (double broken : { 0.0, -48000.0, std::nan (""), std::numeric_limits<double>::infinity() })
        rig.processor.prepareToPlay (broken, 1024);

    rig.processor.capture (false);
    ASSERT_EQ (rig.processor.getStatus(), capturing);
    rig.play (1.0, 0.5);
    rig.finishCapture();
    EXPECT_EQ (rig.processor.getStatus(), capturedStatus ("0.50"));
}

TEST (SidechainCapture, ApplyWithNothingAcceptedIsRefusedAndTheInputPlays)
{
    Rig rig;
    rig.processor.capture (false);
    rig.play (1.0, 1.0);
    rig.finishCapture();
    ASSERT_EQ (rig.processor.getClips().size(), 2u) << rig.processor.getStatus();

    ProcessorTestAccess::setAnalysisFunction (rig.processor, [] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        AlignmentResult r;
        r.target = target;
        r.error = "No shared dialogue found.";
        return r;
    });
    rig.processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return ! rig.processor.isAnalysing() && ! rig.processor.getResults().empty(); }))
        << rig.processor.getStatus();

    rig.processor.apply();
    EXPECT_EQ (rig.processor.getStatus(), "No accepted target corrections.");
    EXPECT_FALSE (rig.processor.isApplied());
    EXPECT_FALSE (rig.processor.isCorrectionActive());
    EXPECT_TRUE (test::passesInput (rig.play (0.5, 2.0, 512), rig.host.toSamples (0.5), rig.input()));

    // Nothing applied, so nothing is saved as a correction for the project to replay.
    ProcessorTestAccess::saveAndRestore (rig.processor);
    EXPECT_FALSE (rig.processor.isApplied());
    EXPECT_TRUE (test::passesInput (rig.play (0.5, 2.0, 512), rig.host.toSamples (0.5), rig.input()));
}

TEST (SidechainCapture, TheTargetCannotBeChosenAsThePrimary)
{
    // The track's own input is what gets corrected: with the target as the primary, the
    // track would replay the Reference microphone in its place.
    Rig rig;
    rig.processor.capture (false);
    rig.play (1.0, 1.0);
    rig.finishCapture();
    ASSERT_EQ (rig.processor.getPrimaryTrack(), "Primary / Reference");

    rig.processor.setPrimaryTrack ("Target");
    EXPECT_EQ (rig.processor.getStatus(),
               "The Reference is the primary of a sidechain capture: the track's own input is the target.");
    EXPECT_EQ (rig.processor.getPrimaryTrack(), "Primary / Reference");

    // The analysis still corrects the track's own input, and that is what plays.
    std::vector<juce::String> analysed;
    ProcessorTestAccess::setAnalysisFunction (rig.processor, [&analysed] (auto&, ClipPtr target, auto&, auto&, auto)
    {
        analysed.push_back (target->trackLabel);
        AlignmentResult r;
        r.target = target;
        r.rendered.makeCopyOf (target->audio);
        r.rendered.applyGain (0.5f);
        return r;
    });
    rig.processor.analyze();
    ASSERT_TRUE (pumpUntil ([&] { return ! rig.processor.isAnalysing() && ! rig.processor.getResults().empty(); }))
        << rig.processor.getStatus();
    EXPECT_EQ (analysed, std::vector<juce::String> { "Target" });
    rig.processor.apply();
    ASSERT_TRUE (rig.processor.isApplied()) << rig.processor.getStatus();

    const auto output = rig.play (1.0, 1.0, 512);
    const auto from = rig.host.toSamples (1.0);
    for (int i = 0; i < output.getNumSamples(); i += 97)
        ASSERT_FLOAT_EQ (output.getSample (0, i), 0.5f * rig.host.target.getSample (0, (int) from + i)) << i;
}

TEST (SidechainCapture, ASavedCorrectionOfTheReferenceIsNotReplayed)
{
    // Saved by a session that analysed the Reference as the target: replayed, the track would
    // play the other microphone. A correction of the track's own input still replays.
    Rig rig;
    const auto corrected = test::noise (2, 48000, 0.25f, 77);
    auto correctionOf = [&] (const char* label)
    {
        AlignmentResult r;
        r.target = test::makeClip (test::noise (2, 48000, 0.1f, 5), 48000.0, 1.0, label);
        r.rendered = corrected;
        return r;
    };

    struct Case { const char* primary; const char* target; bool replays; };
    for (const auto& c : { Case { "Target", "Primary / Reference", false }, Case { "Primary / Reference", "Target", true } })
    {
        SCOPED_TRACE (c.target);
        const std::vector<AlignmentResult> stored { correctionOf (c.target) };
        juce::MemoryBlock blob;
        StateBlob::write (blob, {}, c.primary, &stored);
        rig.processor.setStateInformation (blob.getData(), (int) blob.getSize());
        ProcessorTestAccess::tick (rig.processor);

        const auto output = rig.play (0.5, 2.0, 512);
        const auto from = rig.host.toSamples (0.5);
        EXPECT_EQ (rig.processor.isApplied(), c.replays);
        if (c.replays)
        {
            EXPECT_EQ (rig.processor.getStatus(), "A correction saved with the project is playing. Revert removes it.");
            EXPECT_TRUE (test::playsCorrectedStretch (output, from, rig.host.toSamples (1.0), rig.host.toSamples (2.0),
                                                      rig.input(), test::correctionOf (corrected, rig.host.toSamples (1.0))));
        }
        else
        {
            EXPECT_EQ (rig.processor.getStatus(), "The correction saved with the project would play the Reference in place of this track, so it is off. Capture, Analyze and Apply again.");
            EXPECT_TRUE (test::passesInput (output, from, rig.input()));
        }
    }
}

// The ARA document through the framework's ARA host classes, in process: capture of the
// document's playback regions, the real analysis of real speech, audition, apply, revert and the
// renderer playing the corrections, and the ways capture and apply refuse.

#include "AraTestSession.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace crv;
using crv::test::AraSession;
using crv::test::pumpUntil;
using Times = crv::test::AraHost::RegionTimes;

namespace
{

/** An accepted result for a captured clip, with the given corrected audio. */
AlignmentResult acceptedFor (const ClipPtr& clip, juce::AudioBuffer<float> rendered)
{
    // The error text stays empty, which is what makes a result count as accepted. The case "no
    // accepted result" further down sets it to get a rejected one.
    AlignmentResult result;
    result.target = clip;
    result.rendered = std::move (rendered);
    return result;
}

/** The largest sample difference between a and b over [from, from + count) of each. */
float maxDifference (const juce::AudioBuffer<float>& a, int aFrom, const juce::AudioBuffer<float>& b, int bFrom,
                     int count, int channel = 0)
{
    float worst = 0.0f;
    // If b has fewer channels than asked for, its last one is used. So both channels of a stereo
    // render can be compared with a mono source or correction.
    for (int i = 0; i < count; ++i)
        worst = std::max (worst, std::abs (a.getSample (channel, aFrom + i)
                                           - b.getSample (std::min (channel, b.getNumChannels() - 1), bFrom + i)));
    return worst;
}

/** Two microphones of noise on two named region sequences, one region each at 1 s. */
struct TwoMicrophones : AraSession
{
    // Different noise for each microphone, so that a mix-up of the two is heard as a difference.
    juce::AudioBuffer<float> boom = test::noise (1, 44100, 0.4f, 3), lav = test::noise (1, 44100, 0.4f, 4);
    int boomRegion = 0, lavRegion = 0;

    TwoMicrophones()
    {
        const test::AraHost::EditCycle cycle (host);
        const int seqBoom = host.addSequence ("Boom"), seqLav = host.addSequence ("Lavalier");
        // The boom's region starts at the beginning of its take, the lavalier's at 0.25 s. Tests
        // therefore subtract the boom from sample 0 and compare the lavalier from sample 11025.
        // The region handles are kept so that a test can move a region later.
        boomRegion = host.addRegion (host.addModification (host.addSource (boom, 44100.0, "src-boom", "boom.wav"), "mod-boom"),
                                     seqBoom, { 0.0, 0.5, 1.0 });
        lavRegion = host.addRegion (host.addModification (host.addSource (lav, 44100.0, "src-lav", "lav.wav"), "mod-lav"),
                                    seqLav, { 0.25, 0.5, 1.0 });
    }

    /** Captures and stands in for an analysis that corrected the lavalier to `corrected`. */
    void captureWithCorrection (const juce::AudioBuffer<float>& corrected)
    {
        // A failed ASSERT leaves only this method, not the test that called it; the caller goes on
        // and meets the failure in its own checks. Clip 1 is the lavalier, as its sequence was
        // added second.
        processor->capture (true);
        ASSERT_EQ (processor->getClips().size(), 2u) << processor->getStatus();
        ProcessorTestAccess::setResults (*processor, { acceptedFor (processor->getClips()[1], corrected) });
    }
};

/** Three microphones A, B, C on their own sequences; each region plays 0.5 s of its source from
    0.25 s, A at 1 s, B at 2 s, C at 3 s. */
struct ThreeMicrophones : AraSession
{
    // The region's 0.5 s and 0.25 s in samples at 44100 Hz.
    static constexpr int regionSamples = 22050, regionOffset = 11025;
    std::vector<juce::AudioBuffer<float>> sources;

    ThreeMicrophones()
    {
        const test::AraHost::EditCycle cycle (host);
        for (int m = 0; m < 3; ++m)
        {
            sources.push_back (test::noise (1, 44100, 0.4f, 50 + m));
            // Gives "a", "b" and "c", the same in each session. The persistent IDs must repeat,
            // because a second session is used to restore what the first one stored.
            const auto id = juce::String::charToString ((juce::juce_wchar) ('a' + m));
            host.addRegion (host.addModification (host.addSource (sources.back(), 44100.0, "src-" + id), "mod-" + id),
                            host.addSequence ("Mic " + id.toUpperCase()), { 0.25, 0.5, 1.0 + m });
        }
        bindAndPrepare();
    }

    /** What microphone m's region plays (the regions do not overlap on the timeline). */
    juce::AudioBuffer<float> played (int m) { return render (1.0 + m, regionSamples); }
};

} // namespace

TEST (AraDocument, NoPreviewOutlivesItsAudition)
{
    // {which modifications had a preview} x {which a later Apply commits}, with and without
    // "Original" between: after the Apply each region plays its committed correction or its
    // source, never a preview; the stored project plays the same after a restore. In the
    // document every preview may have been made by another analysis (another primary, a target
    // refused since), so what an Apply does not commit must not come back.
    auto correction = [] (int m, bool preview) { return test::noise (1, ThreeMicrophones::regionSamples, 0.2f, (preview ? 70 : 60) + m); };
    // Bit m of the mask stands for microphone m: 1 is A, 2 is B, 4 is C. A mask of 5 gives results
    // for A and C.
    auto resultsFor = [&] (const std::vector<ClipPtr>& clips, int mask, bool preview)
    {
        std::vector<AlignmentResult> results;
        for (int m = 0; m < 3; ++m)
            if ((mask & (1 << m)) != 0)
                results.push_back (acceptedFor (clips[(size_t) m], correction (m, preview)));
        return results;
    };
    auto name = [] (int mask)
    {
        juce::String text;
        for (int m = 0; m < 3; ++m)
            if ((mask & (1 << m)) != 0)
                text << juce::String::charToString ((juce::juce_wchar) ('A' + m));
        return text.isEmpty() ? juce::String ("none") : text;
    };

    // Previews of none, B, B and C, or all three, against an Apply of A, of A and C, or of B
    // alone. With and without "Original" this makes 24 runs, which include previews that are
    // replaced, previews left uncommitted and commits without a preview.
    for (const int previews : { 0, 2, 6, 7 })
        for (const int commits : { 1, 5, 2 })
            for (const bool originalBetween : { false, true })
            {
                SCOPED_TRACE ("previews " + name (previews) + ", Apply commits " + name (commits)
                              + (originalBetween ? ", Original between" : ""));
                // A new document for each combination, otherwise corrections committed in one run
                // would be heard in the next.
                ThreeMicrophones session;
                uint64_t generation = 0;
                // The capture fills in the generation, and each applyCorrections call hands it
                // back. The last argument of that call chooses between preview (false) and commit
                // (true).
                const auto clips = ara::captureRegions (*session.processor, generation);
                ASSERT_EQ (clips.size(), 3u);

                if (previews != 0)
                {
                    ara::applyCorrections (*session.processor, generation, resultsFor (clips, previews, true), false);
                    // Microphone B is in all the non-zero preview masks (2, 6 and 7), so this one
                    // check fits each of them.
                    EXPECT_LT (maxDifference (session.played (1), 0, correction (1, true), 0, ThreeMicrophones::regionSamples), 1e-5f)
                        << "the preview plays while in force";
                }
                if (originalBetween)
                    ara::setCorrectionsEnabled (*session.processor, false);
                // Uses the generation of the first capture although previews and "Original" came
                // between, so neither may count as a change of the document.
                ara::applyCorrections (*session.processor, generation, resultsFor (clips, commits, false), true);

                std::vector<juce::AudioBuffer<float>> played;
                for (int m = 0; m < 3; ++m)
                {
                    SCOPED_TRACE ("microphone " + name (1 << m));
                    // Kept for the comparison with the reopened document below, which is made
                    // against what was really heard and not against the expected audio.
                    played.push_back (session.played (m));
                    if ((commits & (1 << m)) != 0)
                        EXPECT_LT (maxDifference (played[(size_t) m], 0, correction (m, false), 0, ThreeMicrophones::regionSamples), 1e-5f);
                    else
                        EXPECT_LT (maxDifference (played[(size_t) m], 0, session.sources[(size_t) m], ThreeMicrophones::regionOffset,
                                                  ThreeMicrophones::regionSamples), 1e-5f);
                }

                const auto stored = session.host.store();
                ASSERT_TRUE (stored.has_value());
                ThreeMicrophones reopened;
                ASSERT_TRUE (reopened.host.restore (*stored));
                // The tolerance is exactly zero here, as the restored document must play the very
                // same samples.
                for (int m = 0; m < 3; ++m)
                    EXPECT_EQ (maxDifference (reopened.played (m), 0, played[(size_t) m], 0, ThreeMicrophones::regionSamples), 0.0f)
                        << "microphone " << name (1 << m) << " after store and restore";
            }
}

TEST (AraDocument, ChangingThePrimaryAfterAnAuditionLeavesNoPreviewBehind)
{
    // A primary; Analyze, Aligned, Original; B becomes the primary, Analyze, Apply. B, now the
    // primary, plays its source, as the stored project does.
    ThreeMicrophones session;
    auto& processor = *session.processor;
    processor.capture (true);
    // A copy of the list, so the same clips can be used for the second set of results after the
    // primary has changed.
    const auto clips = processor.getClips();
    ASSERT_EQ (clips.size(), 3u) << processor.getStatus();
    const auto previewB = test::noise (1, ThreeMicrophones::regionSamples, 0.2f, 81);
    const auto correctedA = test::noise (1, ThreeMicrophones::regionSamples, 0.2f, 82);
    const auto correctedC = test::noise (1, ThreeMicrophones::regionSamples, 0.2f, 83);

    // With A as the primary, B and C are the targets. Both get a preview, and the one for B is
    // what must not come back.
    ProcessorTestAccess::setResults (processor, { acceptedFor (clips[1], previewB),
                                                  acceptedFor (clips[2], test::noise (1, ThreeMicrophones::regionSamples, 0.2f, 84)) });
    processor.audition (true);
    processor.audition (false);
    // A track label is the number of the sequence, two spaces and its name. The check after it
    // makes sure that the label was accepted, as otherwise A would still be the primary and the
    // rest would test nothing.
    processor.setPrimaryTrack ("2  Mic B");
    ASSERT_EQ (processor.getPrimaryTrack(), "2  Mic B") << processor.getStatus();
    // The targets are now A and C. B has no result in this set, so the Apply has nothing to commit
    // for it.
    ProcessorTestAccess::setResults (processor, { acceptedFor (clips[0], correctedA), acceptedFor (clips[2], correctedC) });
    processor.apply();
    ASSERT_TRUE (processor.isApplied()) << processor.getStatus();

    EXPECT_LT (maxDifference (session.played (0), 0, correctedA, 0, ThreeMicrophones::regionSamples), 1e-5f);
    EXPECT_LT (maxDifference (session.played (1), 0, session.sources[1], ThreeMicrophones::regionOffset, ThreeMicrophones::regionSamples), 1e-5f)
        << "the primary plays its source";
    EXPECT_LT (maxDifference (session.played (2), 0, correctedC, 0, ThreeMicrophones::regionSamples), 1e-5f);
}

TEST (AraDocument, RealSpeechIsCapturedAnalysedAuditionedAppliedAndPlayedCorrected)
{
    // Speech on two region sequences: the lavalier hears it 2 ms later, quieter, with its own
    // noise. The real engine aligns it; the renderer then plays exactly its corrected audio.
    double fileRate = 0.0;
    const auto speech = test::readWav (test::testData ("speech/xmas.wav"), &fileRate);
    // The delay is given in samples: 88 at 44100 Hz are just under 2 ms. At another file rate the
    // lavalier's delay would be a different one.
    ASSERT_EQ (fileRate, 44100.0);
    const int length = speech.getNumSamples(), delay = 88;
    auto lav = test::delayed (speech, delay, 0.7f);
    // Noise of its own keeps the lavalier from being a mere scaled and shifted copy of the boom,
    // so the alignment has to cope with a less than perfect match.
    lav.addFrom (0, 0, test::noise (1, length, 0.002f, 21), 0, 0, length);

    AraSession session;
    auto& host = session.host;
    {
        const test::AraHost::EditCycle cycle (host);
        const int seqBoom = host.addSequence ("Boom"), seqLav = host.addSequence ("Lavalier");
        const double seconds = length / 44100.0;
        host.addRegion (host.addModification (host.addSource (speech, 44100.0, "src-boom", "xmas boom"), "mod-boom"),
                        seqBoom, { 0.0, seconds, 2.0 });
        host.addRegion (host.addModification (host.addSource (lav, 44100.0, "src-lav", "xmas lav"), "mod-lav"),
                        seqLav, { 0.0, seconds, 2.0 });
    }
    session.bindAndPrepare (44100.0);
    auto& processor = *session.processor;
    ASSERT_TRUE (processor.isDocumentBound());

    processor.capture (true);
    ASSERT_EQ (processor.getStatus(), "Captured 2 clips. Choose the primary and Analyze.");
    EXPECT_EQ (processor.getSourceMode(), SourceMode::ara);
    EXPECT_EQ (processor.getTrackLabels(), juce::StringArray ({ "1  Boom", "2  Lavalier" }));
    const auto& clips = processor.getClips();
    EXPECT_EQ (clips[1]->name, "xmas lav");
    EXPECT_EQ (clips[1]->position, 2.0);
    EXPECT_EQ (clips[1]->sampleRate, 44100.0);
    // The clip's ID joins the modification's persistent ID with the region's start in the
    // modification, its duration and its position, each with nine decimals. Apply looks for the
    // region by this ID, so moving or trimming a region changes it.
    EXPECT_EQ (clips[1]->id, "mod-lav:0.000000000:" + juce::String (length / 44100.0, 9) + ":2.000000000");
    // Capture must hand on the source samples unaltered, so the difference is compared with zero
    // and not with a tolerance.
    EXPECT_EQ (maxDifference (clips[0]->audio, 0, speech, 0, length), 0.0f);
    EXPECT_EQ (maxDifference (clips[1]->audio, 0, lav, 0, length), 0.0f);

    processor.analyze();
    // Waits for both conditions: the analysis must have ended and results must have arrived. The
    // long limit leaves room for the real engine on a slow machine.
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }, 180000))
        << processor.getStatus();
    ASSERT_EQ (processor.getStatus(), "Analyzed 1 / 1 targets. Apply to keep corrections.");
    // A reference into the processor's own results. It stays in use through audition, Apply and
    // Revert, none of which may therefore replace or clear the results.
    const auto& corrected = processor.getResults().front().rendered;

    // The lavalier's part of the output, with the boom region's part taken away.
    auto lavalierPart = [&]
    {
        // Both regions start at 2 s and at the beginning of their takes, so the boom can be
        // subtracted from its sample 0 over the whole length.
        auto out = session.render (2.0, length);
        for (int ch = 0; ch < 2; ++ch)
            out.addFrom (ch, 0, speech, 0, 0, length, -1.0f);
        return out;
    };

    EXPECT_LT (maxDifference (lavalierPart(), 0, lav, 0, length), 1e-5f) << "before audition";

    processor.audition (true);
    EXPECT_TRUE (processor.isCorrectionActive());
    const auto auditioned = lavalierPart();
    EXPECT_LT (maxDifference (auditioned, 0, corrected, 0, length), 1e-5f);
    // The second output channel against the same mono correction, as a mono correction has to play
    // on both sides.
    EXPECT_LT (maxDifference (auditioned, 0, corrected, 0, length, 1), 1e-5f);

    // The switch back to "Original" comes before Apply on purpose: Apply then has to turn the
    // corrections on again by itself.
    processor.audition (false);
    EXPECT_LT (maxDifference (lavalierPart(), 0, lav, 0, length), 1e-5f) << "Original after audition";

    processor.apply();
    ASSERT_TRUE (processor.isApplied()) << processor.getStatus();
    EXPECT_EQ (processor.getStatus(), "Alignment applied. Revert restores the original.");
    EXPECT_LT (maxDifference (lavalierPart(), 0, corrected, 0, length), 1e-5f) << "applied";

    processor.revert();
    EXPECT_EQ (processor.getStatus(), "Original audio restored.");
    EXPECT_LT (maxDifference (lavalierPart(), 0, lav, 0, length), 1e-5f) << "reverted";

    // Revert removes the corrections from the document but leaves the analysis results in the
    // processor, so a second Apply can commit them again.
    processor.apply();
    EXPECT_TRUE (processor.isApplied()) << "apply again without analysing";
}

TEST (AraDocument, CaptureRefusesWhatItCannotAlign)
{
    struct Case
    {
        const char* name;
        std::function<void (test::AraHost&, int sequence)> build;
        const char* status;
    };
    const auto mono = test::noise (1, 8000, 0.3f, 1);
    // The IDs are made from the sequence number, so the valid region and the spoiled one in the
    // same document do not share a persistent ID.
    auto addRegion = [] (test::AraHost& host, int sequence, const juce::AudioBuffer<float>& audio, double rate,
                         Times times, bool access = true)
    {
        const int source = host.addSource (audio, rate, "src-" + juce::String (sequence), {}, access);
        host.addRegion (host.addModification (source, "mod-" + juce::String (sequence)), sequence, times);
    };

    // Each case adds one region that breaks a single rule. For the stretched one the fourth time
    // is the playback duration: it is 2e-7 s longer than the 0.5 s taken from the source, whereas
    // the label test below shows that 5e-8 s passes.
    const Case cases[] = {
        { "sample access not enabled",
          [&] (auto& h, int s) { addRegion (h, s, mono, 8000.0, { 0.0, 0.5, 0.0 }, false); },
          "ARA source access is not ready; wait for host audio loading." },
        { "stretched by 2e-7 s",
          [&] (auto& h, int s) { addRegion (h, s, mono, 8000.0, { 0.0, 0.5, 0.0, 0.5 + 2e-7 }); },
          "Render stretched ARA regions to normal-rate audio before aligning." },
        { "three channels",
          [&] (auto& h, int s) { addRegion (h, s, test::noise (3, 8000, 0.3f, 2), 8000.0, { 0.0, 0.5, 0.0 }); },
          "ARA capture supports mono/stereo regions up to ten minutes." },
        { "rate 7999 Hz",
          [&] (auto& h, int s) { addRegion (h, s, mono, 7999.0, { 0.0, 0.5, 0.0 }); },
          "ARA capture supports mono/stereo regions up to ten minutes." },
        { "longer than ten minutes",
          [&] (auto& h, int s) { addRegion (h, s, mono, 8000.0, { 0.0, 600.001, 0.0 }); },
          "ARA capture supports mono/stereo regions up to ten minutes." },
        { "over 512 MiB in total, refused before anything is read",
          [&] (auto& h, int s)
          {
              // 350 s of mono at 384 kHz: 537.6 MB of samples, which the host never has to deliver.
              const int source = h.addLongSource (mono, 384000.0, "src-long", (juce::int64) 384000 * 400);
              // 350 s stay under ten minutes and the rate and channel count are allowed, so only
              // the total can refuse it: 350 x 384000 x 4 = 537600000 bytes against 536870912.
              h.addRegion (h.addModification (source, "mod-long"), s, { 0.0, 350.0, 0.0 });
          },
          "ARA capture exceeds 512 MB; use a smaller document selection." },
        { "host read fails",
          [&] (auto& h, int s) { addRegion (h, s, mono, 8000.0, { 0.0, 0.5, 0.0 }); h.failReads (1, true); },
          "ARA could not read region audio." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        test::AraSession session;
        {
            const test::AraHost::EditCycle cycle (session.host);
            // A valid region comes first in every case. So there is a good clip that could be left
            // behind, and the capture has to refuse as a whole instead of keeping it.
            addRegion (session.host, session.host.addSequence ("A"), mono, 8000.0, { 0.0, 0.5, 0.0 });
            c.build (session.host, session.host.addSequence ("B"));
        }
        session.bindAndPrepare (48000.0);
        session.processor->capture (true);
        EXPECT_EQ (session.processor->getStatus(), c.status);
        EXPECT_TRUE (session.processor->getClips().empty()) << "no clip survives a failed capture";
        EXPECT_EQ (session.processor->getSourceMode(), SourceMode::ara);
    }

    // Not bound at all: the capture path itself refuses.
    Processor unbound;
    uint64_t generation = 0;
    // Called directly, captureRegions reports by exception, while in the cases above the reason
    // ends up in the processor's status. Reaching the line after the call is itself a failure.
    try
    {
        ara::captureRegions (unbound, generation);
        ADD_FAILURE() << "captured without a document";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Host has not bound the ARA document.");
    }
}

TEST (AraDocument, TrackLabelsCountSequencesAndFallBackToTheSourceID)
{
    // Two regions on one sequence share a label; an unnamed sequence labels by the source's
    // persistent ID; a source without a name is "Dialogue"; stretches within 1e-7 s are accepted.
    AraSession session;
    auto& host = session.host;
    const auto audio = test::noise (2, 16000, 0.3f, 5);
    {
        const test::AraHost::EditCycle cycle (host);
        // The second sequence has no name, so its label has to come from the source played on it.
        const int named = host.addSequence ("Boom"), unnamed = host.addSequence ({});
        const int modA = host.addModification (host.addSource (audio, 16000.0, "src-a", "a.wav"), "mod-a");
        const int modB = host.addModification (host.addSource (audio, 16000.0, "src-b"), "mod-b");
        host.addRegion (modA, named, { 0.0, 0.25, 0.0 });
        // Played 5e-8 s longer than it is in the source, within the accepted tolerance, so it is
        // captured like an unstretched region.
        host.addRegion (modA, named, { 0.5, 0.25, 3.0, 0.25 + 5e-8 });
        host.addRegion (modB, unnamed, { 0.1, 0.3, 1.0 });
    }
    session.bindAndPrepare (48000.0);
    session.processor->capture (true);

    const auto& clips = session.processor->getClips();
    ASSERT_EQ (clips.size(), 3u) << session.processor->getStatus();
    EXPECT_EQ (clips[0]->trackLabel, "1  Boom");
    EXPECT_EQ (clips[1]->trackLabel, "1  Boom");
    // The number counts sequences and not regions: this is the third clip, but it lies on the
    // second sequence.
    EXPECT_EQ (clips[2]->trackLabel, "2  src-b");
    EXPECT_EQ (clips[0]->name, "a.wav");
    EXPECT_EQ (clips[2]->name, "Dialogue");
    EXPECT_EQ (clips[2]->audio.getNumChannels(), 2);
    // 0.3 s at 16000 Hz. The region starts at 0.1 s, so its audio begins at sample 1600 of the
    // source; the second channel is compared to show that stereo is read as well.
    EXPECT_EQ (clips[2]->audio.getNumSamples(), 4800);
    EXPECT_EQ (clips[2]->sourceOffset, 0.1);
    EXPECT_EQ (maxDifference (clips[2]->audio, 0, audio, 1600, 4800, 1), 0.0f) << "read from the region's start";
    // Without a choice by the user, the first track becomes the primary.
    EXPECT_EQ (session.processor->getPrimaryTrack(), "1  Boom");
}

TEST (AraDocument, ApplyRefusesAndChangesNothing)
{
    struct Case
    {
        const char* name;
        std::function<void (TwoMicrophones&)> between;    // after capture, before apply
        std::function<std::vector<AlignmentResult> (TwoMicrophones&)> results;
        const char* status;
    };
    const auto corrected = test::noise (1, 22050, 0.2f, 9);
    // Takes the session as an argument because the clip exists only after that session's capture.
    auto correctedLav = [&] (TwoMicrophones& s) { return std::vector<AlignmentResult> { acceptedFor (s.processor->getClips()[1], corrected) }; };

    // In the first two cases the document ends up just as it was captured. Comparing regions would
    // find no difference, so the refusal has to come from the generation noted at the capture.
    const Case cases[] = {
        { "a region moved and moved back",
          [] (TwoMicrophones& s) { s.host.updateRegion (s.lavRegion, { 0.25, 0.5, 2.0 }); s.host.updateRegion (s.lavRegion, { 0.25, 0.5, 1.0 }); },
          correctedLav, "ARA document changed. Capture and analyze again." },
        { "an empty edit cycle",
          [] (TwoMicrophones& s) { const test::AraHost::EditCycle cycle (s.host); },
          correctedLav, "ARA document changed. Capture and analyze again." },
        { "a result whose region is not in the document",
          nullptr,
          [&] (TwoMicrophones&)
          {
              auto stranger = test::makeClip (corrected, 44100.0, 1.0, "2  Lavalier");
              // Built like a captured ID, but it matches neither region of the document: the
              // lavalier's starts at 0.25 s in its modification and lies at 1 s, not 7 s.
              stranger->id = "mod-lav:0.000000000:0.500000000:7.000000000";
              return std::vector<AlignmentResult> { acceptedFor (stranger, corrected) };
          },
          "ARA region was removed or moved. Capture again." },
        { "no accepted result",
          nullptr,
          [&] (TwoMicrophones& s)
          {
              auto rejected = acceptedFor (s.processor->getClips()[1], corrected);
              // A result with an error text is not accepted, even though it carries rendered audio
              // and a valid target.
              rejected.error = "Low-confidence timing; no correction applied.";
              return std::vector<AlignmentResult> { std::move (rejected) };
          },
          "No accepted corrections." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TwoMicrophones session;
        session.bindAndPrepare();
        session.processor->capture (true);
        ASSERT_EQ (session.processor->getClips().size(), 2u);
        // The results must be set before the document is changed, as they refer to the clips of
        // the capture that the change is meant to outdate.
        ProcessorTestAccess::setResults (*session.processor, c.results (session));
        // An empty std::function tests as false; calling it would throw. The cases without a
        // change in between pass nullptr.
        if (c.between)
            c.between (session);

        session.processor->apply();
        EXPECT_EQ (session.processor->getStatus(), c.status);
        EXPECT_FALSE (session.processor->isApplied());
        EXPECT_FALSE (session.processor->isCorrectionActive());
        EXPECT_FALSE (ara::hasStoredCorrections (*session.processor));

        // Beyond the status, the audio itself must be unchanged. The boom is subtracted from
        // sample 0, where its region starts, which leaves the lavalier.
        auto lavalier = session.render (1.0, 22050);
        lavalier.addFrom (0, 0, session.boom, 0, 0, 22050, -1.0f);
        EXPECT_LT (maxDifference (lavalier, 0, session.lav, 11025, 22050), 1e-5f) << "still the source";
    }
}

TEST (AraDocument, TransportRequestsReachTheHostsPlaybackController)
{
    TwoMicrophones session;
    session.bindAndPrepare();
    session.processor->locate (2.5, -1, false);
    session.processor->togglePlayback();
    // Comparing the whole vector also shows that the host got exactly one request and that
    // starting the playback did not move the position again.
    EXPECT_EQ (session.host.requestedPositions, std::vector<double> { 2.5 });
    EXPECT_EQ (session.host.startRequests, 1) << "the host was not playing";
    EXPECT_EQ (session.host.stopRequests, 0);
}

TEST (AraDocument, DocumentsShareOneReadAheadThread)
{
    // Holds only if no session of an earlier test is still alive. The tests in these files keep
    // theirs in local variables, so each is gone when its test ends.
    EXPECT_FALSE (ReadThread::isAlive());
    {
        // On the heap, so that the test can close this document at a chosen moment, after the
        // second one has come and gone.
        auto first = std::make_unique<TwoMicrophones>();
        first->bindAndPrepare();
        EXPECT_TRUE (ReadThread::isAlive());
        {
            TwoMicrophones second;
            second.bindAndPrepare();
        }
        EXPECT_TRUE (ReadThread::isAlive()) << "closing one document keeps it";

        // Its readers still read ahead for the remaining document.
        auto out = first->render (1.0, 2048);
        out.addFrom (0, 0, first->boom, 0, 0, 2048, -1.0f);
        EXPECT_LT (maxDifference (out, 0, first->lav, 11025, 2048), 1e-5f);
        first.reset();
    }
    EXPECT_FALSE (ReadThread::isAlive()) << "the last document stops it";
}

TEST (AraDocument, ClonedModificationsCarryTheirOwnCopy)
{
    TwoMicrophones session;
    session.bindAndPrepare();
    const auto corrected = test::noise (1, 22050, 0.2f, 9);
    session.captureWithCorrection (corrected);
    session.processor->apply();
    ASSERT_TRUE (session.processor->isApplied()) << session.processor->getStatus();

    // The host duplicates the lavalier's modification and plays the copy on its own region.
    auto& dc = session.host.documentController();
    // The regions are listed in the order they were added, so index 1 is the lavalier's.
    const auto* lavModification = session.renderer()->getPlaybackRegions()[1]->getAudioModification();
    ARA::ARAAudioModificationRef cloneRef = nullptr;
    {
        const test::AraHost::EditCycle cycle (session.host);
        auto properties = juce::ARAHostModel::AudioModification::getEmptyProperties();
        properties.persistentID = "mod-lav-copy";
        // The clone is made through the document controller and not through the test host's own
        // methods. The host reference is opaque to the plug-in; the session's address merely
        // serves as a non-null value.
        cloneRef = dc.cloneAudioModification (ARA::PlugIn::toRef (lavModification),
                                              reinterpret_cast<ARA::ARAAudioModificationHostRef> (&session), &properties);
    }
    ASSERT_NE (cloneRef, nullptr);
    // The reference is first turned back into the framework's base type and then cast down, which
    // yields null if the clone were not of the plug-in's own class.
    auto* clone = dynamic_cast<Modification*> (ARA::PlugIn::fromRef<ARA::PlugIn::AudioModification> (cloneRef));
    ASSERT_NE (clone, nullptr);
    ASSERT_NE (clone->committedSegments(), nullptr);
    ASSERT_EQ (clone->committedSegments()->size(), 1u);
    // The two lists must be different objects. With a shared one, the revert below would also
    // empty the clone's.
    EXPECT_NE (clone->committedSegments(), static_cast<const Modification*> (lavModification)->committedSegments());
    EXPECT_EQ (maxDifference (clone->committedSegments()->front().audio, 0, corrected, 0, 22050), 0.0f);
    EXPECT_EQ (clone->committedSegments()->front().start, 0.25);

    session.processor->revert();
    EXPECT_EQ (clone->committedSegments()->size(), 1u) << "the copy is its own";
    {
        // The test host does not know about the clone, so the test has to destroy it itself,
        // inside an edit cycle and while the document still exists.
        const test::AraHost::EditCycle cycle (session.host);
        dc.destroyAudioModification (cloneRef);
    }
}

TEST (AraDocument, ACorrectionNeverPlaysInAnotherRegionOfTheSameStretch)
{
    // A region of the lavalier's take and a second region of the same modification on its own
    // track at 3 s. One modification plays its corrections in all its regions: where the second
    // covers part of what a correction covers, it would play the other region's correction (or
    // the other its), so the Apply and the audition are refused and nothing changes. Cuts that
    // only touch each other each play their own.
    struct Case
    {
        const char* name;
        Times second;
        bool correctBoth;
        const char* status;   // null: applied
    };
    // The two times are the regions' positions on the timeline, which are 1 s and 3 s in each
    // case.
    const char* const refused = "Regions at 1.000 s and 3.000 s play the same part of one take. "
                                "Make one unique in the host and capture again.";
    // The first region plays 0.25 to 0.75 s of the take. The refused copies reach into that: 0.4
    // to 0.6 s lies inside it, 0.1 to 0.9 s encloses it, and 0.74 to 0.94 s shares 10 ms. The cuts
    // at 0.75 to 0.95 s and 0.05 to 0.25 s share only a border. One corrected region is enough for
    // a refusal.
    const Case cases[] = {
        { "a duplicated region", { 0.25, 0.5, 3.0 }, true, refused },
        { "a trimmed copy", { 0.4, 0.2, 3.0 }, true, refused },
        { "a copy longer on both sides", { 0.1, 0.8, 3.0 }, true, refused },
        { "an uncorrected copy", { 0.25, 0.5, 3.0 }, false, refused },
        { "a copy that overlaps it by 10 ms", { 0.74, 0.2, 3.0 }, true, refused },
        { "the next cut of the take", { 0.75, 0.2, 3.0 }, true, nullptr },
        { "the cut before", { 0.05, 0.2, 3.0 }, true, nullptr },
    };

    for (const bool commit : { true, false })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.name) + (commit ? ", Apply" : ", audition"));
            TwoMicrophones session;
            {
                const test::AraHost::EditCycle cycle (session.host);
                // Handle 1 is the modification that the constructor added second, the lavalier's.
                // The region goes on a sequence of its own, so it gets its own track and clip.
                session.host.addRegion (1, session.host.addSequence ("Copy"), c.second);
            }
            session.bindAndPrepare();
            session.processor->capture (true);
            const auto clips = session.processor->getClips();
            ASSERT_EQ (clips.size(), 3u) << session.processor->getStatus();

            const auto first = test::noise (1, 22050, 0.2f, 21);
            // Rounded up so that the correction covers the region to its end: 8820 samples for 0.2
            // s, 35280 for the copy of 0.8 s.
            const int secondSamples = (int) std::ceil (44100.0 * c.second.durationInModification);
            const auto second = test::noise (1, secondSamples, 0.2f, 22);
            std::vector<AlignmentResult> results { acceptedFor (clips[1], first) };
            if (c.correctBoth)
                results.push_back (acceptedFor (clips[2], second));
            ProcessorTestAccess::setResults (*session.processor, std::move (results));

            // Both ways have to apply the same rule. An audition that let the overlap through
            // would play what the Apply then refuses.
            if (commit)
                session.processor->apply();
            else
                session.processor->audition (true);

            auto lavalier = session.render (1.0, 22050);
            lavalier.addFrom (0, 0, session.boom, 0, 0, 22050, -1.0f);
            const auto copy = session.render (3.0, secondSamples);
            // Rounded to the nearest sample, as a product such as 44100 x 0.74 may come out
            // slightly beside 32634 and truncating it could start one sample early.
            const int copyFrom = (int) std::llround (44100.0 * c.second.startInModification);
            if (c.status != nullptr)
            {
                EXPECT_EQ (session.processor->getStatus(), c.status);
                EXPECT_FALSE (session.processor->isApplied());
                EXPECT_FALSE (ara::hasStoredCorrections (*session.processor));
                EXPECT_LT (maxDifference (lavalier, 0, session.lav, 11025, 22050), 1e-5f) << "the first still plays its source";
                EXPECT_LT (maxDifference (copy, 0, session.lav, copyFrom, secondSamples), 1e-5f) << "the second still plays its source";
            }
            else
            {
                // An audition plays the corrections too, but must not count as applied, so the
                // expected value is the loop's own flag.
                EXPECT_EQ (session.processor->isApplied(), commit) << session.processor->getStatus();
                EXPECT_LT (maxDifference (lavalier, 0, first, 0, 22050), 1e-5f) << "the first plays its own correction";
                // Both corrections now belong to one modification. Each has to be placed at its
                // own region's start in the take, for example 0.75 s for the next cut, to be heard
                // in the right region.
                EXPECT_LT (maxDifference (copy, 0, second, 0, secondSamples), 1e-5f) << "the second plays its own";
            }
        }
}

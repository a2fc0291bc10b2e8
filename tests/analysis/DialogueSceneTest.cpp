// Whole runs on short dialogue scenes built from the shared recordings (talkers at the measured
// room's source positions, a boom on one of its microphones, a lavalier at each talker's mouth
// with the others' bleed through the room, real noise beds): changes of talker with a pause,
// without one and overlapping; a wireless re-sync; a slide out of the search range; forced
// polarities; a primary under a small part of the target; a clean single-talker take. And the
// doubtful stretches worked out on a small fixture.

#include "DialogueScene.h"
#include "ScriptFixture.h"
#include "ScriptHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double rate = 16000.0;

AlignmentResult analyse (const juce::AudioBuffer<float>& primary, const juce::AudioBuffer<float>& target,
                         double range = 20.0, int polarity = 0, double primaryAt = 0.0)
{
    std::atomic<bool> cancel { false };
    return runAnalysis ({ makeClip (primary, rate, primaryAt, "Boom") }, makeClip (target, rate, 0.0, "Lav"),
                        { range, false, polarity }, cancel, nullptr);
}

const std::vector<juce::String> aew { "cmu_arctic_us_aew_a0001.wav", "cmu_arctic_us_aew_a0002.wav", "cmu_arctic_us_aew_a0003.wav" };
const std::vector<juce::String> axb { "cmu_arctic_us_axb_a0004.wav", "cmu_arctic_us_axb_a0006.wav", "cmu_arctic_us_axb_a0005.wav" };
const std::vector<juce::String> austen { "sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav" };

/** One talker at source position 5 before the boom on microphone 20, 16 s. */
SceneSetup monologue()
{
    SceneSetup setup;
    setup.talkers = { { 5, austen, {} } };
    setup.boomMic = 20;
    setup.seconds = 16.0;
    return setup;
}

double seconds (const std::vector<DoubtfulStretch>& stretches)
{
    double total = 0.0;
    for (const auto& s : stretches)
        total += s.end - s.start;
    return total;
}

} // namespace

TEST (DialogueScene, EveryChangeOfTalkerIsRightFromTheNewLinesFirstWords)
{
    // Two talkers (source positions 1 and 9) alternate lines of 2 to 8 s; each lavalier hears the
    // other 15 dB down through the room, the boom hears both. Over each lavalier's own speech:
    // accepted within median 10 us and 95th percentile 100 us, 95 % of the first second of every
    // line within 150 us, whatever the bleed did in between; the sum better after. Where the
    // lines overlap before a boom far in the room, the second look's curve goes with the louder
    // talker in the boom while both speak: those stretches are marked for a listen.
    const auto pair = [] (double pause)
    {
        SceneSetup setup;
        setup.talkers = { { 1, aew, {} }, { 9, axb, {} } };
        setup.boomMic = 20;
        setup.pause = pause;
        setup.seconds = 16.0;
        return setup;
    };
    auto farBoom = pair (-0.25);
    farBoom.talkers = { { 5, { "xmas.wav", "result.wav", "arctic_a0010.wav" }, {} }, { 9, aew, {} } };
    farBoom.boomMic = 26;
    farBoom.bleedDb = -20.0;
    farBoom.seed = 5;
    const struct { const char* name; SceneSetup setup; int lavs; } cases[] = {
        { "0.6 s pauses", pair (0.6), 2 }, { "no pauses", pair (0.0), 2 }, { "0.25 s overlaps", pair (-0.25), 2 },
        { "0.25 s overlaps, boom far", farBoom, 1 },
    };
    for (const auto& c : cases)
    {
        const auto scene = makeScene (c.setup);
        ASSERT_TRUE (scene.ok);
        for (int k = 0; k < c.lavs; ++k)
        {
            const auto r = analyse (scene.boom, scene.lavs[(size_t) k]);
            ASSERT_TRUE (r.isAccepted()) << c.name << " lav " << k << ": " << r.error;
            const auto s = scoreLav (scene, k, r);
            EXPECT_LE (s.median, 10e-6) << c.name << " lav " << k;
            EXPECT_LE (s.p95, 100e-6) << c.name << " lav " << k;
            EXPECT_GE (s.firstSecond, 0.95) << c.name << " lav " << k;
            EXPECT_LE (s.doubtfulShare, 0.2) << c.name << " lav " << k;
            EXPECT_LT (r.comb_take_after, r.comb_take_before) << c.name << " lav " << k;
            EXPECT_FALSE (r.worse_after) << c.name << " lav " << k;
        }
    }
}

TEST (DialogueScene, TheCurveStepsWhereTheLavaliersLevelSaysItsTalkerStartsOrStops)
{
    // Scenes whose delays differ by less than the second look's step between the talkers (a few
    // tenths of a millisecond, or a millisecond over a long pause): the windows that straddle a
    // change hold both talkers, and the line between them slid into the new line's first words
    // (95th percentiles of 223 and 116 us, 0.93 of the first second). The lavalier is far louder
    // while its own talker speaks than while it holds the other's bleed: the curve steps there.
    // 30 s with 1 s pauses between the lines
    const auto longPauses = [] (std::vector<SceneTalker> talkers, int boomMic, double snr, double bleedDb, int seed)
    {
        SceneSetup setup;
        setup.talkers = std::move (talkers);
        setup.boomMic = boomMic;
        setup.snr = snr;
        setup.bleedDb = bleedDb;
        setup.pause = 1.0;
        setup.seconds = 30.0;
        setup.seed = seed;
        return setup;
    };
    const std::vector<juce::String> reader { "sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav",
                                             "sense_and_sensibility_01_austen_64kb-0920.wav" };
    const auto drift = longPauses ({ { 5, axb, [] (double t) { return 0.00004 * t; } }, { 9, reader, {} } }, 20, 20.0, -15.0, 7);
    const auto three = longPauses ({ { 9, { "xmas.wav", "result.wav", "arctic_a0010.wav" }, [] (double t) { return 0.0006 * std::sin (0.5 * t); } },
                                     { 1, aew, {} }, { 5, axb, {} } },
                                   31, 25.0, -18.0, 6);
    const struct { const char* name; SceneSetup setup; int lav; } cases[] = {
        { "two talkers, long pauses, one drifting: the second lavalier", drift, 1 },
        { "three talkers, long pauses, one walking: the third lavalier", three, 2 },
    };
    for (const auto& c : cases)
    {
        const auto scene = makeScene (c.setup);
        ASSERT_TRUE (scene.ok);
        const auto r = analyse (scene.boom, scene.lavs[(size_t) c.lav]);
        ASSERT_TRUE (r.isAccepted()) << c.name << ": " << r.error;
        EXPECT_EQ (r.accepted_by, "whitened-repaired") << c.name << ": the pair no longer exercises the rebuilt curve";
        const auto s = scoreLav (scene, c.lav, r);
        EXPECT_LE (s.median, 10e-6) << c.name;
        EXPECT_LE (s.p95, 100e-6) << c.name;
        EXPECT_GE (s.firstSecond, 0.95) << c.name;
        EXPECT_LE (s.doubtfulShare, 0.2) << c.name;
    }
}

TEST (DialogueScene, AReSyncJumpIsFollowedWithinFiftyMilliseconds)
{
    // The lavalier's wireless re-syncs in the middle of a line: its delay jumps from 12 to 85 ms
    // at 8.1 s (a boom close by, so the plain correlation accepts it). The slew bound would take
    // 7 s to cross that; the curve is right everywhere but within 50 ms of the jump.
    auto setup = monologue();
    setup.cleanDirect = true;
    setup.lavDelay = 0.012;
    setup.resyncAt = 8.1;
    setup.resyncJump = 0.073;
    const auto scene = makeScene (setup);
    ASSERT_TRUE (scene.ok);
    const auto r = analyse (scene.boom, scene.lavs[0], 100.0);
    ASSERT_TRUE (r.isAccepted()) << r.error;

    std::vector<double> errors;
    double worst = 0.0;
    for (size_t f = 0; f < scene.speaking[0].size(); ++f)
    {
        const double t = (double) f * 0.01 + 0.005;
        if (! scene.speaking[0][f] || std::abs (t - setup.resyncAt) <= 0.05)
            continue;
        const double error = std::abs (delayAt (r.points, t) - scene.truth[0] (t));
        errors.push_back (error);
        worst = std::max (worst, error);
    }
    ASSERT_GT (errors.size(), 500u);
    EXPECT_LE (room::percentile (errors, 0.5), 10e-6);
    EXPECT_LE (room::percentile (errors, 0.95), 100e-6);
    EXPECT_LE (worst, 150e-6);
    EXPECT_NEAR (delayAt (r.points, setup.resyncAt - 0.05), 0.010, 150e-6);
    EXPECT_NEAR (delayAt (r.points, setup.resyncAt + 0.05), 0.083, 150e-6);
}

TEST (DialogueScene, AReSyncLandsWhereTheDelayChanges)
{
    // Re-syncs where the jump went wrong: a close boom whose plain 64 ms pieces
    // correlated -0.75 at the right delay (the room's modes), so the new delay won them 55 ms
    // early; a window of a side peak 14 ms off just before a small jump at +-20 ms, which kept
    // that side from settling (the curve slid for 0.9 s); a jump in the middle of a 1 s pause
    // whose noise must not pull it into the line before. Over 2 s either side of the jump the
    // curve is right but where either delay is, and 50 ms beyond.
    const auto voice2 = std::vector<juce::String> { "sense_and_sensibility_01_austen_64kb-0870.wav",
                                                    "sense_and_sensibility_01_austen_64kb-0890.wav",
                                                    "sense_and_sensibility_01_austen_64kb-0920.wav" };
    const auto take = [] (int source, int mic, std::vector<juce::String> speech, int seed, double pause)
    {
        SceneSetup setup;
        setup.talkers = { { source, speech, {} } };
        setup.boomMic = mic;
        setup.seconds = 24.0;
        setup.seed = seed;
        setup.bed = (const char*[]) { "doing_the_dishes", "running_tap", "exercise_bike" }[seed % 3];
        setup.snr = 20.0 + 5.0 * (seed % 2);
        setup.pause = pause;
        setup.cleanDirect = true;
        return setup;
    };
    // Two talkers before a boom close to both, lines without pauses; the re-sync where talker 0
    // starts a line after talker 1's. The last window of talker 0's line before took a lobe
    // 0.5 ms beside the delay, that side did not settle, and the curve slid 18 ms at the slew
    // bound into talker 0's new line.
    auto change = take (9, 17, { "xmas.wav", "result.wav", "arctic_a0010.wav" }, 77, 0.0);
    change.talkers.push_back ({ 1, aew, {} });
    change.snr = 25.0;
    change.bleedDb = -21.0;
    change.bed = "running_tap";
    // where: 0 at a fixed time, 1 3/10 into the line before 9 s, 2 the middle of the pause after
    // it, 3 the start of the first line from 10 s on
    const struct { const char* name; SceneSetup setup; double range, offset, jump, at; int where; } cases[] = {
        { "+50 ms, pieces of room modes", take (9, 18, voice2, 42, 0.6), 100.0, -0.030, 0.050, 12.44, 0 },
        { "+9 ms after a stray window", take (9, 15, aew, 58, 0.6), 20.0, 0.004, 0.009, 0.0, 1 },
        { "-30 ms in a pause", take (9, 30, axb, 55, 1.0), 50.0, 0.020, -0.030, 0.0, 2 },
        { "+20 ms at a change of talker", change, 50.0, -0.010, 0.020, 0.0, 3 },
    };
    for (auto c : cases)
    {
        auto& setup = c.setup;
        setup.lavDelay = c.offset;
        setup.resyncJump = c.jump;
        const auto lines = sceneLines (setup);
        size_t line = 0;
        while (line + 2 < lines.size() && lines[line + 1].start < 9.0)
            ++line;
        size_t later = 1;
        while (later + 2 < lines.size() && lines[later].start < 10.0)
            ++later;
        setup.resyncAt = c.where == 0   ? c.at
                         : c.where == 1 ? lines[line].start + 0.3 * (lines[line].end - lines[line].start)
                         : c.where == 2 ? 0.5 * (lines[line].end + lines[line + 1].start)
                                        : lines[later].start;
        const auto scene = makeScene (setup);
        ASSERT_TRUE (scene.ok);
        const auto r = analyse (scene.boom, scene.lavs[0], c.range);
        ASSERT_TRUE (r.isAccepted()) << c.name << ": " << r.error;
        const auto& truth = scene.truth[0];
        const double at = setup.resyncAt, before = truth (at - 1.0), after = truth (at + 1.0);
        const double from = std::min (at - std::max (before, after), at) - 0.05, to = std::max (at - std::min (before, after), at) + 0.05;
        double worst = 0.0, worstAt = 0.0;
        int heard = 0;
        for (size_t f = 0; f < scene.speaking[0].size(); ++f)
        {
            const double t = (double) f * 0.01 + 0.005;
            if (! scene.speaking[0][f] || (t >= from && t <= to) || std::abs (t - at) > 2.0)
                continue;
            ++heard;
            const double error = std::abs (delayAt (r.points, t) - truth (t));
            if (error > worst)
                worst = error, worstAt = t;
        }
        EXPECT_GT (heard, 100) << c.name;
        EXPECT_LE (worst, 150e-6) << c.name << ": " << worst * 1e6 << " us at " << worstAt << " s";
    }
}

TEST (DialogueScene, TheSearchFollowsASlideAndASlideItCannotFollowIsRefusedWithWhereItLeaves)
{
    // A second recorder's clock 200 ppm fast slides the delay from -2 ms through +10 ms over a
    // minute, out of a +-5 ms search at 35 s. Before a boom close by the tracker moves its
    // search with the trend and stays right; before the room's boom the take stays below the
    // confidence gate, where nothing can check a curve beyond the range: refused, with where it
    // leaves. A still delay of 4.3 ms, as near the edge, stays accepted.
    auto setup = monologue();
    setup.seconds = 60.0;
    setup.ppm = -200.0;
    const auto inRoom = makeScene (setup);
    setup.cleanDirect = true;
    const auto close = makeScene (setup);
    ASSERT_TRUE (inRoom.ok && close.ok);
    EXPECT_NEAR (close.truth[0] (35.0), 0.005, 1e-5);

    const auto followed = analyse (close.boom, close.lavs[0], 5.0);
    ASSERT_TRUE (followed.isAccepted()) << followed.error;
    const auto s = scoreLav (close, 0, followed);
    EXPECT_LE (s.median, 10e-6);
    EXPECT_LE (s.p95, 100e-6);
    EXPECT_GT (delayAt (followed.points, 59.0), 0.0095);

    const auto lost = analyse (inRoom.boom, inRoom.lavs[0], 5.0);
    const auto leaves = lost.error.fromFirstOccurrenceOf ("search range at ", false, false).upToFirstOccurrenceOf (";", false, false);
    EXPECT_TRUE (lost.error.startsWith ("The delay leaves the ±5 ms search range at ")) << lost.error;
    EXPECT_TRUE (lost.error.endsWith ("; analyse again with a wider range.")) << lost.error;
    // where its curve crosses the edge: the room's boom leaves it a few seconds behind the truth
    const int at = leaves.upToFirstOccurrenceOf (":", false, false).getIntValue() * 60
                   + leaves.fromFirstOccurrenceOf (":", false, false).getIntValue();
    EXPECT_GE (at, 34) << lost.error;
    EXPECT_LE (at, 40) << lost.error;

    setup.ppm = 0.0;
    setup.seconds = 16.0;
    setup.lavDelay = 0.0063;
    const auto still = makeScene (setup);
    EXPECT_NEAR (still.truth[0] (1.0), 0.0043, 1e-5);
    const auto r = analyse (still.boom, still.lavs[0], 5.0);
    ASSERT_TRUE (r.isAccepted()) << r.error;
    EXPECT_LE (scoreLav (still, 0, r).median, 10e-6);
}

TEST (DialogueScene, SidePeaksAreNotFollowedAsASlide)
{
    // A weak take (confidence near 35) before a boom close by, its clock 75 ppm slow: from 44 s on
    // many windows fall on a peak 14 ms beside the delay, enough for the median of a block of
    // them to pass 0.8 of the +-20 ms range. That is no clock's slide (the median moved 14 ms in
    // two seconds): the search stays where it is, and the take is not refused as leaving the
    // range at 1:50 while its delay stays within 9 ms of no delay.
    SceneSetup setup;
    setup.talkers = { { 1, aew, {} } };
    setup.boomMic = 29;
    setup.cleanDirect = true;
    setup.seconds = 120.0;
    setup.seed = 303;
    setup.bed = "doing_the_dishes";
    setup.snr = 25.0;
    setup.pause = 1.5;
    setup.lineMin = 2.0;
    setup.lineMax = 5.0;
    setup.ppm = 75.0;
    auto probe = setup;
    probe.seconds = 1.0;
    setup.lavDelay = -makeScene (probe).truth[0] (0.0) + 0.001;
    const auto scene = makeScene (setup);
    ASSERT_TRUE (scene.ok);
    EXPECT_LT (std::abs (scene.truth[0] (119.0)), 0.009);
    const auto r = analyse (scene.boom, scene.lavs[0]);
    ASSERT_TRUE (r.isAccepted()) << r.error;
    const auto s = scoreLav (scene, 0, r);
    EXPECT_LE (s.median, 10e-6);
    EXPECT_LE (s.p95, 100e-6);
}

TEST (DialogueScene, APolaritySettingWhoseSumIsWorseIsFlagged)
{
    // A lavalier wired the other way round, before a boom in the room and before one close by
    // (its direct sound clean), and one wired right. The automatic polarity turns the inverted
    // one and the sum gets better. "retain" on the inverted one is never silently aligned: in the
    // room the second look lines it up on a side lobe, the sum no better than before and worse
    // than the other sign's, so it is flagged; close by it is refused. "invert" on the right one
    // in the room lines up on a side lobe whose sum is better than before and than the other
    // sign's on that curve: the clear peaks, all of the other sign, flag it. "retain" on the
    // right one is fine.
    SceneSetup room;
    room.talkers = { { 9, aew, {} } };
    room.boomMic = 10;
    room.seconds = 16.0;
    room.seed = 62;
    room.bed = "exercise_bike";
    room.snr = 20.0;
    const auto rightRoom = makeScene (room);
    auto setup = monologue();
    setup.seconds = 12.0;
    setup.lavSign = -1;
    const auto invertedRoom = makeScene (setup);
    setup.cleanDirect = true;
    const auto invertedClose = makeScene (setup);
    setup.lavSign = 1;
    const auto rightClose = makeScene (setup);
    ASSERT_TRUE (rightRoom.ok && invertedRoom.ok && invertedClose.ok && rightClose.ok);

    enum Outcome { better, flagged, refused };
    const struct { const char* name; const Scene& scene; int polarity; Outcome outcome; int sign; } cases[] = {
        { "inverted in the room, automatic", invertedRoom, 0, better, -1 },
        { "inverted in the room, retain", invertedRoom, 1, flagged, 1 },
        { "inverted close by, automatic", invertedClose, 0, better, -1 },
        { "inverted close by, retain", invertedClose, 1, refused, 1 },
        { "right in the room, invert", rightRoom, -1, flagged, -1 },
        { "right close by, retain", rightClose, 1, better, 1 },
        { "right close by, automatic", rightClose, 0, better, 1 },
    };
    for (const auto& c : cases)
    {
        const auto r = analyse (c.scene.boom, c.scene.lavs[0], 20.0, c.polarity);
        EXPECT_EQ (r.isAccepted(), c.outcome != refused) << c.name << ": " << r.error;
        if (! r.isAccepted())
            continue;
        EXPECT_EQ (r.sign, c.sign) << c.name;
        EXPECT_EQ (r.worse_after, c.outcome == flagged) << c.name << ": comb " << r.comb_take_before << " -> " << r.comb_take_after;
        if (c.outcome == better)
        {
            EXPECT_LT (r.comb_take_after, r.comb_take_before - 3.0) << c.name;
        }
    }
}

TEST (DialogueScene, APrimaryUnderLessThanHalfOfTheTargetsSpeechIsRefusedWithHowMuch)
{
    // The boom recorded 4 s (from 6 s) or 12 s (from 2 s) of a 20 s take.
    auto setup = monologue();
    setup.seconds = 20.0;
    setup.cleanDirect = true;
    const auto scene = makeScene (setup);
    ASSERT_TRUE (scene.ok);
    const auto part = [&] (double from, double length)
    {
        juce::AudioBuffer<float> out (1, (int) (length * rate));
        out.copyFrom (0, 0, scene.boom, 0, (int) (from * rate), out.getNumSamples());
        return out;
    };
    const auto shortOne = analyse (part (6.0, 4.0), scene.lavs[0], 20.0, 0, 6.0);
    EXPECT_TRUE (shortOne.error.startsWith ("The primary covers only ")) << shortOne.error;
    EXPECT_TRUE (shortOne.error.contains ("% of the target's speech (0:0")) << shortOne.error;
    EXPECT_TRUE (shortOne.error.endsWith ("); analyse against a primary that covers at least half of it.")) << shortOne.error;
    const auto share = shortOne.error.fromFirstOccurrenceOf ("only ", false, false).upToFirstOccurrenceOf (" %", false, false).getDoubleValue();
    EXPECT_GT (share, 10.0);
    EXPECT_LT (share, 30.0);

    const auto longer = analyse (part (2.0, 12.0), scene.lavs[0], 20.0, 0, 2.0);
    EXPECT_TRUE (longer.isAccepted()) << longer.error;
}

TEST (DialogueScene, ACleanSingleTalkerTakeHasNothingToListenTo)
{
    auto setup = monologue();
    setup.cleanDirect = true;
    setup.snr = 30.0;
    const auto scene = makeScene (setup);
    ASSERT_TRUE (scene.ok);
    const auto r = analyse (scene.boom, scene.lavs[0]);
    ASSERT_TRUE (r.isAccepted()) << r.error;
    EXPECT_EQ (r.accepted_by, "confidence");
    EXPECT_LT (seconds (r.doubtful), 0.5);
    EXPECT_FALSE (r.worse_after);
    EXPECT_LT (r.comb_take_after, 3.0);
    EXPECT_GT (r.comb_take_before, 5.0);
}

TEST (DialogueScene, DoubtfulStretchesAreTheSpeechNoAgreeingWindowConfirms)
{
    // A flat curve at 1 ms; speech from 0 to 4 s and from 6 to 7 s (hop centres 20 ms apart);
    // windows agree at 0.1 to 1.0 s, disagree (by 0.2 ms) at 2.0 to 2.5 s, agree again at 3.5 s,
    // none after. Reach 0.25 s: doubtful from 1.25 to 3.25 s, from 3.75 to the end of the first
    // run, and the whole second run; a window 0.1 ms off (within two samples at 16 kHz) confirms.
    ScriptFixture script ({ makeClip (noise (1, 1600, 0.1f), rate) }, makeClip (noise (1, 1600, 0.1f), rate));
    const auto v = script.numbers (R"lua(
        local points = { { time = 0, delay = 0.001 }, { time = 8, delay = 0.001 } }
        local windows = {}
        for t = 0.1, 1.0 + 1e-9, 0.1 do windows[#windows + 1] = { time = t, delay = 0.001 } end
        for t = 2.0, 2.5 + 1e-9, 0.1 do windows[#windows + 1] = { time = t, delay = 0.0012 } end
        windows[#windows + 1] = { time = 3.5, delay = 0.0011 }
        local out = {}
        for _, s in ipairs(P.doubtful(points, { { 0.01, 3.99 }, { 6.01, 6.99 } }, windows, 0.02, 2 / 16000)) do
          out[#out + 1] = s[1]; out[#out + 1] = s[2]
        end
        return out
    )lua");
    const std::vector<double> expected { 1.25, 3.25, 3.75, 4.0, 6.0, 7.0 };
    ASSERT_EQ (v.size(), expected.size());
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR (v[i], expected[i], 0.021) << i;
}


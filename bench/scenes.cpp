// How the analysis does on dialogue scenes built from the shared test recordings.
//
// Talkers stand at the three source positions of the measured 32-microphone room; the boom is one
// of its microphones and hears every talker through the room; each lavalier is at its talker's
// mouth and hears the others as bleed through the room. The scenes vary the boom microphone, the
// talkers' positions and voices, the noise bed and its level, the bleed, the pauses between lines
// (pauses, none, overlaps), still and moving talkers, two and three talkers. Beside them: wireless
// re-syncs, a second recorder's clock sliding 50 to 200 ppm over minutes, forced wrong
// polarities, and primaries under a part of the target.
//
// Each lavalier is aligned to the boom; over its own talker's speech the table shows the error
// outside the stretches the result marks doubtful (median, 95th percentile), the share of the
// first second of its lines within 150 us, the share of its speech marked doubtful, and the comb
// score over the take before and after.
//
// Aims, on every accepted scene pair: median <= 10 us, 95th percentile <= 100 us, 95 % of the
// first second of each line within 150 us, doubtful stretches at most 20 % of its speech; at
// least 80 % of two-talker pairs at 15 dB SNR or more and bleed of -12 dB or less accepted; every
// re-sync accepted and right but within 50 ms of its jump; every slide before a boom close by
// followed by the search and within the aims; a slide before the room's boom within the aims or
// refused with the range's message; every short primary refused; a forced wrong polarity refused
// or flagged worse; no result worse after the correction left unflagged.
//
// Usage: bench_scenes [--help] [--only TEXT] [--cost] [--seed N]
//   --seed N draws other scenes from the same recordings (other booms first, positions, voices,
//   beds, levels, pauses and motions); 0, the default, is the table in the README.
//   --cost runs every pair a second time without the scene work (the whole-take comb score, the
//   doubtful stretches, the range exit, the placing of jumps and steps) and prints what that
//   work costs of a run.
// Exit codes: 0 every aim held; 1 otherwise; 2 the test recordings could not be read or an argument
// is wrong.

#include "AnalysisModuleSource.h"
#include "DialogueScene.h"
#include "ScriptHost.h"
#include "TestAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace crv;
using namespace crv::test;

namespace
{

constexpr double rate = 16000.0;
const char* const buildType = CORVANE_BUILD_TYPE;

// The module without the scene work: no whole-take comb score, no doubtful stretches, no range
// exit, no steps; jumps still found, but left in the middle between their frames.
const char* const withoutSceneWork = R"LUA(
nativeCombTake = nil
P.doubtful = function() return {} end
P.range_exit = function() return nil end
P.stepped = function(points) return points, {} end
P.change_time = function() return nil end
P.jump_time = function() return nil end
P.own_turns = function() return nil end
)LUA";

double threadSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

enum class Must { accept, refuse, refuseOrFlag, rightOrRefused };

struct Pair
{
    std::string group, name;
    Must must = Must::accept;
    bool counted = false;        // one of the two-talker pairs the acceptance share is taken over
    juce::AudioBuffer<float> primary, target;
    double primaryAt = 0.0;
    double range = 20.0;
    int polarity = 0;
    // accepted pairs: the scene and the lavalier's talker for the aims, or a re-sync's time
    std::shared_ptr<Scene> scene;
    int talker = 0;
    double resyncAt = -1.0;
    std::string expect;          // a refusal must start with this text
};

struct Outcome
{
    AlignmentResult result;
    double seconds = 0.0;
};

Outcome run (const std::string& module, const Pair& pair)
{
    std::atomic<bool> cancel { false };
    Outcome out;
    const double start = threadSeconds();
    out.result = runAnalysisWithModule (module, { makeClip (pair.primary, rate, pair.primaryAt, "Boom") },
                                        makeClip (pair.target, rate, 0.0, "Lav"), { pair.range, false, pair.polarity },
                                        cancel, nullptr);
    out.seconds = threadSeconds() - start;
    return out;
}

const std::vector<std::vector<juce::String>> voices {
    { "cmu_arctic_us_aew_a0001.wav", "cmu_arctic_us_aew_a0002.wav", "cmu_arctic_us_aew_a0003.wav" },
    { "cmu_arctic_us_axb_a0004.wav", "cmu_arctic_us_axb_a0006.wav", "cmu_arctic_us_axb_a0005.wav" },
    { "sense_and_sensibility_01_austen_64kb-0870.wav", "sense_and_sensibility_01_austen_64kb-0890.wav",
      "sense_and_sensibility_01_austen_64kb-0920.wav" },
    { "xmas.wav", "result.wav", "arctic_a0010.wav" },
};
const char* const beds[] = { "doing_the_dishes", "running_tap", "exercise_bike" };

std::string format (const char* pattern, ...) __attribute__ ((format (printf, 1, 2)));
std::string format (const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start (args, pattern);
    std::vsnprintf (text, sizeof (text), pattern, args);
    va_end (args);
    return text;
}

// The pairs of the draw whose group and name hold only (all when it is empty); a scene is built
// only for the pairs kept, so that a run of a few pairs does not wait for every scene.
std::vector<Pair> makePairs (const std::string& only, unsigned draw)
{
    std::vector<Pair> pairs;
    const auto wanted = [&only] (const std::string& group, const std::string& name)
    { return only.empty() || (group + " " + name).find (only) != std::string::npos; };
    std::mt19937 random (20270104u + 7919u * draw);
    const auto pick = [&random] (int n) { return (int) (random() % (unsigned) n); };

    // Two and three talkers: every boom microphone in turn, the rest drawn.
    const int booms[] = { 2, 8, 14, 20, 26, 31, 5, 11, 17, 23, 29, 0 };
    const double snrs[] = { 15, 20, 25, 30 };
    const double bleeds[] = { -10, -12, -15, -18, -20, -25 };
    const double pauses[] = { 0.6, 1.0, 0.0, -0.25 };
    const char* const pauseNames[] = { "pauses", "long pauses", "no pauses", "overlaps" };
    const int sourceSets[][3] = { { 1, 5, 9 }, { 9, 1, 5 }, { 5, 9, 1 } };
    for (int s = 0; s < 18; ++s)
    {
        const int talkers = s % 6 == 5 ? 3 : 2;
        SceneSetup setup;
        setup.boomMic = booms[(s + (int) draw * 5) % 12];
        const auto& sources = sourceSets[pick (3)];
        const int firstVoice = pick (4);
        const int motion = pick (3);
        for (int k = 0; k < talkers; ++k)
        {
            SceneTalker talker { sources[k], voices[(size_t) ((firstVoice + k) % 4)], {} };
            const double phase = 0.7 * k;
            if (motion == 1 && k == 0)
                talker.move = [phase] (double t) { return 0.0006 * std::sin (0.5 * t + phase); };   // up to 0.3 ms/s
            else if (motion == 2 && k == 0)
                talker.move = [] (double t) { return 0.00004 * t; };                              // a slow drift
            setup.talkers.push_back (talker);
        }
        setup.snr = snrs[pick (4)];
        setup.bleedDb = bleeds[pick (6)];
        const int pause = pick (4);
        setup.pause = pauses[pause];
        setup.bed = beds[pick (3)];
        setup.seconds = 30.0;
        setup.seed = s + 1 + 1000 * (int) draw;
        const auto name = format ("mic%02d/src%d%d%s/voice%d/%s/snr=%.0f/bleed=%.0f/%s%s", setup.boomMic, sources[0], sources[1],
                                  talkers == 3 ? format ("%d", sources[2]).c_str() : "", firstVoice, setup.bed.toRawUTF8(), setup.snr,
                                  setup.bleedDb, pauseNames[pause], motion == 0 ? "" : motion == 1 ? "/walk" : "/drift");
        const std::string group = talkers == 3 ? "three talkers" : "two talkers";
        std::shared_ptr<Scene> scene;
        for (int k = 0; k < talkers; ++k)
        {
            Pair pair;
            pair.group = group;
            pair.name = name + format (" lav%d", k);
            if (! wanted (pair.group, pair.name))
                continue;
            if (scene == nullptr)
            {
                scene = std::make_shared<Scene> (makeScene (setup));
                if (! scene->ok)
                    return {};
            }
            pair.counted = talkers == 2 && setup.snr >= 15.0 && setup.bleedDb <= -12.0;
            pair.primary = scene->boom;
            pair.target = scene->lavs[(size_t) k];
            pair.scene = scene;
            pair.talker = k;
            pairs.push_back (std::move (pair));
        }
    }

    // One talker close to the boom (a clean direct sound), for the takes that must be tracked
    // through a jump or a slide; the room's boom for the rest.
    const auto monologue = [&] (int source, int mic, int voice, double seconds, int seed)
    {
        SceneSetup setup;
        setup.talkers = { { source, voices[(size_t) voice], {} } };
        setup.boomMic = mic;
        setup.seconds = seconds;
        setup.seed = seed;
        setup.bed = beds[seed % 3];
        setup.snr = 20.0 + 5.0 * (seed % 2);
        return setup;
    };

    // Re-syncs: the lavalier's delay jumps somewhere in the take. Before a boom close by, at
    // +-100 ms (four at fixed times), then jumps of either sign and many sizes at +-20 to +-100 ms,
    // inside a line or in the middle of a pause; before the room's boom; and in two-talker scenes
    // near a change of talker: in the pause before the new line, at a change without a pause, and
    // while the other talker speaks (the lavalier holds only bleed there), before the room's boom and one close by.
    const auto resync = [&] (SceneSetup setup, double range, const std::string& name)
    {
        const auto talkers = (int) setup.talkers.size();
        std::shared_ptr<Scene> scene;
        for (int k = 0; k < talkers; ++k)
        {
            Pair pair;
            pair.group = "re-syncs";
            pair.name = name + (talkers > 1 ? format (" lav%d", k) : "");
            if (! wanted (pair.group, pair.name))
                continue;
            if (scene == nullptr)
                scene = std::make_shared<Scene> (makeScene (setup));
            pair.primary = scene->boom;
            pair.target = scene->lavs[(size_t) k];
            pair.range = range;
            pair.scene = scene;
            pair.talker = k;
            pair.resyncAt = setup.resyncAt;
            pairs.push_back (std::move (pair));
        }
    };
    const double jumps[][2] = { { 0.012, 0.073 }, { 0.060, -0.045 }, { -0.030, 0.050 }, { 0.005, 0.020 } };
    for (int j = 0; j < 4; ++j)
    {
        auto setup = monologue (1 + 4 * (j % 3), 4 + 7 * j, j, 24.0, 40 + j);
        setup.cleanDirect = true;
        setup.lavDelay = jumps[j][0];
        setup.resyncAt = 11.7 + 0.37 * j;
        setup.resyncJump = jumps[j][1];
        resync (setup, 100.0, format ("mic%02d/src%d/%+.0f ms at %.2f s", setup.boomMic, setup.talkers[0].source,
                                      1e3 * setup.resyncJump, setup.resyncAt));
    }
    // { range (ms), the lavalier's offset before, the jump (s), in a pause, close boom }
    const struct { double range, offset, jump; bool inPause, close; } resyncs[] = {
        { 100, 0.040, -0.080, false, true }, { 100, -0.020, 0.090, true, true },   { 100, 0.030, -0.012, true, true },
        { 100, 0.000, 0.035, false, false }, { 50, 0.010, 0.025, false, true },     { 50, 0.020, -0.030, true, true },
        { 50, -0.010, 0.040, true, false },  { 50, 0.005, -0.006, false, true },    { 20, 0.004, 0.009, false, true },
        { 20, 0.008, -0.012, true, true },   { 20, -0.002, 0.011, false, false },   { 20, 0.006, -0.004, true, true },
    };
    for (int j = 0; j < (int) std::size (resyncs); ++j)
    {
        const auto& r = resyncs[j];
        auto setup = monologue ((int[]) { 1, 5, 9 }[j % 3], (int[]) { 3, 9, 15, 21, 27, 30 }[j % 6], j % 4, 24.0, 50 + j);
        setup.cleanDirect = r.close;
        setup.lavDelay = r.offset;
        setup.pause = j % 4 == 1 ? 1.0 : 0.6;
        setup.resyncJump = r.jump;
        // a line near the middle of the take, and the pause after it
        const auto lines = sceneLines (setup);
        size_t line = 0;
        while (line + 2 < lines.size() && lines[line + 1].start < 9.0)
            ++line;
        setup.resyncAt = r.inPause ? 0.5 * (lines[line].end + lines[line + 1].start)
                                   : lines[line].start + (0.3 + 0.1 * (j % 4)) * (lines[line].end - lines[line].start);
        resync (setup, r.range, format ("mic%02d/src%d/%+.0f ms at %.2f s, %s, +-%.0f ms%s", setup.boomMic, setup.talkers[0].source,
                                        1e3 * r.jump, setup.resyncAt, r.inPause ? "in a pause" : "in a line", r.range,
                                        r.close ? "" : ", room boom"));
    }
    // { range, offset, jump, pause between lines, where: 0 the pause before a new line (0.15 s
    //   before it), 1 the new line's start, 2 the middle of the other talker's line; a boom close
    //   to both talkers }
    const struct { double range, offset, jump, pause; int where; bool close; } changes[] = {
        { 100, 0.010, 0.045, 0.6, 0, false }, { 100, 0.020, -0.060, 0.0, 1, false }, { 50, -0.005, 0.030, 1.0, 2, false },
        { 50, 0.015, -0.025, 0.6, 1, false }, { 20, 0.002, 0.010, 0.0, 0, false },   { 20, 0.006, -0.009, 0.6, 2, false },
        { 100, 0.030, -0.055, 0.6, 0, true }, { 50, -0.010, 0.020, 0.0, 1, true },   { 20, 0.004, -0.008, 1.0, 2, true },
    };
    for (int j = 0; j < (int) std::size (changes); ++j)
    {
        const auto& c = changes[j];
        SceneSetup setup;
        const int sources[][2] = { { 1, 5 }, { 9, 1 }, { 5, 9 } };
        for (int k = 0; k < 2; ++k)
            setup.talkers.push_back ({ sources[j % 3][k], voices[(size_t) ((j + k) % 4)], {} });
        setup.boomMic = (int[]) { 6, 13, 19, 24, 1, 28, 10, 17, 31 }[j];
        setup.snr = 20.0 + 5.0 * (j % 3);
        setup.bleedDb = -15.0 - 2.0 * (j % 4);
        setup.pause = c.pause;
        setup.bed = beds[j % 3];
        setup.seconds = 24.0;
        setup.seed = 70 + j;
        setup.lavDelay = c.offset;
        setup.resyncJump = c.jump;
        setup.cleanDirect = c.close;
        const auto lines = sceneLines (setup);
        size_t line = 1;
        while (line + 2 < lines.size() && lines[line].start < 10.0)
            ++line;
        setup.resyncAt = c.where == 0   ? lines[line].start - 0.15
                         : c.where == 1 ? lines[line].start
                                        : 0.5 * (lines[line].start + lines[line].end);
        resync (setup, c.range, format ("mic%02d/src%d%d/%+.0f ms at %.2f s, %s, +-%.0f ms", setup.boomMic, sources[j % 3][0], sources[j % 3][1],
                                        1e3 * c.jump, setup.resyncAt,
                                        c.where == 0 ? "before a new line" : c.where == 1 ? "at a change, no pause" : "in the other's line",
                                        c.range) + (c.close ? ", close boom" : ""));
    }

    // A second recorder's clock: 50 to 200 ppm over three minutes from -2 ms, at +-20 ms. Before
    // a boom close by the search follows every one (all but 50 ppm leave the range); before the
    // room's boom a slide out of the range is refused or followed right. Lines of 2 to 8 s with
    // pauses of 0.6 s, then other pause patterns: long pauses, none, short lines with long
    // pauses, on other microphones.
    const auto slide = [&] (SceneSetup setup, double ppm, double ahead, Must must, const std::string& suffix)
    {
        setup.ppm = -ppm;
        // the lavalier's recorder starts ahead of the boom's direct sound (behind for a slow clock)
        auto probe = setup;
        probe.seconds = 1.0;
        const double path = -makeScene (probe).truth[0] (0.0);
        setup.lavDelay = path - (ppm > 0 ? ahead : -ahead);
        double crossing = -1.0;
        for (double t = 0.0; t < setup.seconds; t += 0.01)
            if (std::abs (setup.lavDelay + 1e-6 * ppm * t - path) >= 0.020)
            {
                crossing = t;
                break;
            }
        Pair pair;
        pair.group = "slides";
        pair.name = format ("mic%02d/src%d/%.0f ppm over %.0f min%s", setup.boomMic, setup.talkers[0].source, ppm, setup.seconds / 60.0,
                            suffix.c_str());
        if (crossing >= 0.0 && must == Must::accept)
            pair.name += format (" (leaves at %d:%02d)", (int) crossing / 60, (int) crossing % 60);
        if (! wanted (pair.group, pair.name))
            return;
        auto scene = std::make_shared<Scene> (makeScene (setup));
        pair.must = must;
        if (must == Must::rightOrRefused)
            pair.expect = "The delay leaves the ±20 ms search range at ";
        pair.primary = scene->boom;
        pair.target = scene->lavs[0];
        pair.scene = scene;
        pairs.push_back (std::move (pair));
    };
    for (double ppm : { 50.0, 100.0, 150.0, 200.0, -150.0, -200.0 })
    {
        auto setup = monologue (ppm < 120 ? 5 : 9, ppm < 120 ? 20 : 12, (int) (std::abs (ppm) / 50) % 4, 180.0, (int) std::abs (ppm));
        setup.cleanDirect = true;
        slide (setup, ppm, 0.002, Must::accept, "");
    }
    for (double ppm : { 150.0, 200.0 })
        slide (monologue (1, 26, 1, 180.0, (int) ppm + 1), ppm, 0.002, Must::rightOrRefused, ", room boom");
    // { ppm, pause, shortest and longest line, boom microphone, source, close boom }
    const struct { double ppm, pause, lineMin, lineMax; int mic, source; bool close; } moreSlides[] = {
        { 50, 1.0, 2, 8, 7, 1, true },     { -50, 2.0, 1.5, 4, 22, 9, true }, { 75, 0.0, 2, 8, 16, 5, true },
        { -75, 1.5, 2, 5, 29, 1, true },   { 125, 3.0, 2, 6, 10, 9, true },   { -100, 0.3, 3, 8, 2, 5, true },
        { 50, 1.0, 2, 6, 25, 9, false },   { -100, 2.0, 2, 5, 18, 1, false },
    };
    for (int j = 0; j < (int) std::size (moreSlides); ++j)
    {
        const auto& m = moreSlides[j];
        auto setup = monologue (m.source, m.mic, (j + 1) % 4, 120.0 + 30.0 * (j % 3), 300 + j);
        setup.cleanDirect = m.close;
        setup.pause = m.pause;
        setup.lineMin = m.lineMin;
        setup.lineMax = m.lineMax;
        slide (setup, m.ppm, 0.001 + 0.001 * (j % 3), m.close ? Must::accept : Must::rightOrRefused,
               format (", pauses %.1f s, lines %.1f-%.0f s%s", m.pause, m.lineMin, m.lineMax, m.close ? "" : ", room boom"));
    }

    // Forced polarities that are wrong: an inverted lavalier kept, a right one inverted.
    for (int f = 0; f < 4; ++f)
    {
        auto setup = monologue (1 + 4 * (f % 3), 20 - 5 * f, (f + 2) % 4, 16.0, 60 + f);
        setup.cleanDirect = f % 2 == 1;
        setup.lavSign = f < 2 ? -1 : 1;
        Pair pair;
        pair.group = "forced polarity";
        pair.name = format ("mic%02d/src%d/%s lav, %s%s", setup.boomMic, setup.talkers[0].source, f < 2 ? "inverted" : "right",
                            f < 2 ? "retain" : "invert", setup.cleanDirect ? ", close boom" : "");
        if (! wanted (pair.group, pair.name))
            continue;
        auto scene = std::make_shared<Scene> (makeScene (setup));
        pair.must = Must::refuseOrFlag;
        pair.primary = scene->boom;
        pair.target = scene->lavs[0];
        pair.polarity = f < 2 ? 1 : -1;
        pairs.push_back (std::move (pair));
    }

    // Short primaries: the boom recorded a part of a 40 s take.
    for (double share : { 0.1, 0.3, 0.45, 0.7 })
    {
        auto setup = monologue (5, 14, 2, 40.0, (int) (share * 100));
        setup.cleanDirect = true;
        const double from = 5.0, length = share * setup.seconds;
        Pair pair;
        pair.group = "short primary";
        pair.name = format ("%.0f s of the boom under a 40 s take", length);
        if (! wanted (pair.group, pair.name))
            continue;
        auto scene = std::make_shared<Scene> (makeScene (setup));
        pair.primary.setSize (1, (int) (length * rate));
        pair.primary.copyFrom (0, 0, scene->boom, 0, (int) (from * rate), pair.primary.getNumSamples());
        pair.primaryAt = from;
        pair.target = scene->lavs[0];
        if (share < 0.5)
        {
            pair.must = Must::refuse;
            pair.expect = "The primary covers only ";
        }
        pairs.push_back (std::move (pair));
    }
    return pairs;
}

// Where a scene pair goes wrong: its lines, its doubtful stretches, and the runs of its talker's
// speech more than 100 us off outside them (from, to, the largest error and the curve against the
// truth there).
void explainPair (const Pair& pair, const AlignmentResult& r)
{
    const auto& scene = *pair.scene;
    std::string lines = "    lines:";
    for (const auto& line : scene.lines)
        lines += format (" %d:%.2f-%.2f", line.talker, line.start, line.end);
    std::printf ("%s\n    doubtful:", lines.c_str());
    for (const auto& d : r.doubtful)
        std::printf (" %.2f-%.2f", d.start, d.end);
    std::printf ("\n");
    const auto& truth = r.sign == scene.sign[(size_t) pair.talker] ? scene.truth[(size_t) pair.talker]
                                                                    : scene.truthOther[(size_t) pair.talker];
    const auto& speaking = scene.speaking[(size_t) pair.talker];
    double from = -1.0, last = 0.0, worst = 0.0, worstCurve = 0.0, worstTruth = 0.0;
    const auto close = [&]
    {
        if (from >= 0.0)
            std::printf ("    off %.2f-%.2f: up to %.0f us (curve %.3f ms, truth %.3f ms)\n", from, last, worst * 1e6, worstCurve * 1e3,
                         worstTruth * 1e3);
        from = -1.0;
        worst = 0.0;
    };
    for (size_t f = 0; f < speaking.size(); ++f)
    {
        const double t = (double) f * 0.01 + 0.005;
        bool marked = false;
        for (const auto& d : r.doubtful)
            marked = marked || (d.start <= t && t < d.end);
        const double error = speaking[f] && ! marked ? std::abs (delayAt (r.points, t) - truth (t)) : 0.0;
        if (! speaking[f] || marked)
            continue;
        if (error > 100e-6)
        {
            if (from < 0.0 || t - last > 0.05)
            {
                close();
                from = t;
            }
            last = t;
            if (error > worst)
                worst = error, worstCurve = delayAt (r.points, t), worstTruth = truth (t);
        }
    }
    close();
}

} // namespace

int main (int argc, char** argv)
{
    std::string only;
    bool cost = false;
    unsigned draw = 0;
    bool explain = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--help") == 0)
        {
            std::printf ("bench_scenes [--only TEXT] [--cost] [--seed N] [--explain]: dialogue scenes built from ../shared/testdata (two and three\n"
                         "talkers in the measured room, re-syncs, slides, forced polarities, short primaries), each lavalier\n"
                         "aligned to the boom; --only runs the pairs whose name contains TEXT; --cost also runs every pair\n"
                         "without the scene work and prints its share of a run; --seed N (N > 0) draws other scenes from\n"
                         "the same recordings; --explain shows where the scene pairs outside their aims go wrong.\n"
                         "Exit 0: every aim held (see the source's head); 1: otherwise; 2: recordings missing.\n");
            return 0;
        }
        if (std::strcmp (argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp (argv[i], "--cost") == 0)
            cost = true;
        else if (std::strcmp (argv[i], "--explain") == 0)
            explain = true;
        else if (std::strcmp (argv[i], "--seed") == 0 && i + 1 < argc)
        {
            char* end = nullptr;
            const long value = std::strtol (argv[++i], &end, 10);
            if (end == argv[i] || *end != 0 || value < 0 || value > 1000000)
            {
                std::fprintf (stderr, "--seed wants a whole number from 0 to 1000000, not \"%s\"\n", argv[i]);
                return 2;
            }
            draw = (unsigned) value;
        }
        else
        {
            std::fprintf (stderr, "unknown argument \"%s\"; see --help\n", argv[i]);
            return 2;
        }
    }

    const auto pairs = makePairs (only, draw);
    if (pairs.empty() && ! only.empty() && ! room::readFailed())
    {
        std::fprintf (stderr, "no pair's group or name holds \"%s\"\n", only.c_str());
        return 2;
    }
    if (pairs.empty() || room::readFailed())
    {
        std::fprintf (stderr, "the test recordings could not be read\n");
        return 2;
    }

    const std::string module = analysisModuleSource();
    const std::string stripped = module + withoutSceneWork;
    std::printf ("%-16s %-62s %-8s %-18s %7s %7s %6s %6s %6s %5s %12s  %s\n", "group", "pair", "must", "verdict", "med_us", "p95_us",
                 "first", "doubt", "doubt_s", "worse", "comb_take", "note");

    bool ok = true;
    int counted = 0, countedAccepted = 0;
    double full = 0.0, bare = 0.0;
    std::string group;
    for (const auto& pair : pairs)
    {
        const auto outcome = run (module, pair);
        full += outcome.seconds;
        if (cost)
            bare += run (stripped, pair).seconds;
        const auto& r = outcome.result;

        std::string verdict = r.isAccepted() ? r.accepted_by.toStdString() : "refused";
        std::string note, failure;
        double doubtSeconds = 0.0;
        for (const auto& d : r.doubtful)
            doubtSeconds += d.end - d.start;

        SceneScore score;
        if (r.isAccepted() && pair.scene != nullptr)
        {
            if (pair.resyncAt >= 0.0)
            {
                // right everywhere but within 50 ms of the jump
                // The jump is at resyncAt in the lavalier's time; in the primary's, which the curve
                // follows, the speech between resyncAt less the two delays is found at both (or
                // at neither): either is right there.
                const auto k = (size_t) pair.talker;
                // a run that turns the lavalier the other way is right on the other sign's lobe
                const auto& truth = r.sign == pair.scene->sign[k] ? pair.scene->truth[k] : pair.scene->truthOther[k];
                const double before = truth (pair.resyncAt - 1.0), after = truth (pair.resyncAt + 1.0);
                const double from = pair.resyncAt - std::max (before, after) - 0.05;
                const double to = pair.resyncAt - std::min (before, after) + 0.05;
                std::vector<double> errors;
                double worstAt = 0.0;
                for (size_t f = 0; f < pair.scene->speaking[k].size(); ++f)
                {
                    const double t = (double) f * 0.01 + 0.005;
                    if (pair.scene->speaking[k][f] && (t < std::min (from, pair.resyncAt - 0.05) || t > std::max (to, pair.resyncAt + 0.05)))
                    {
                        errors.push_back (std::abs (delayAt (r.points, t) - truth (t)));
                        if (errors.back() > score.worstError)
                            score.worstError = errors.back(), worstAt = t;
                    }
                }
                score.median = room::percentile (errors, 0.5);
                score.p95 = room::percentile (errors, 0.95);
                score.firstSecond = 1.0;
                note = format ("largest error %.0f us at %.2f s", score.worstError * 1e6, worstAt);
            }
            else
                score = scoreLav (*pair.scene, pair.talker, r);
        }

        if (pair.must == Must::accept)
        {
            if (! r.isAccepted())
            {
                note = r.error.fromLastOccurrenceOf ("]:", false, false).fromFirstOccurrenceOf (": ", false, false).toStdString();
                if (note.empty())
                    note = r.error.toStdString();
                if (pair.group != "two talkers" && pair.group != "three talkers")
                    failure = "refused";
            }
            else if (pair.scene != nullptr)
            {
                if (score.median > 10e-6 || score.p95 > 100e-6 || score.firstSecond < 0.95 || score.doubtfulShare > 0.2)
                    failure = "outside the aims";
                if (pair.resyncAt >= 0.0 && score.worstError > 150e-6)
                    failure = "wrong away from the jump";
            }
            if (r.isAccepted() && ! r.worse_after && r.comb_take_after > r.comb_take_before + 1.0)
                failure = "worse after, not flagged";
        }
        else if (pair.must == Must::refuse)
        {
            if (r.isAccepted())
                failure = "accepted";
            else if (! juce::String (pair.expect).isEmpty() && ! r.error.startsWith (pair.expect))
            {
                const auto plain = r.error.fromFirstOccurrenceOf ("]:", false, false).fromFirstOccurrenceOf (": ", false, false);
                if (! plain.startsWith (pair.expect))
                    failure = "refused with another message";
            }
            note = r.error.fromLastOccurrenceOf ("]:", false, false).fromFirstOccurrenceOf (": ", false, false).toStdString();
            if (note.empty())
                note = r.error.toStdString();
        }
        else if (pair.must == Must::rightOrRefused)
        {
            if (r.isAccepted() && (score.median > 10e-6 || score.p95 > 100e-6))
                failure = "accepted outside the aims";
            if (! r.isAccepted())
            {
                note = r.error.fromLastOccurrenceOf ("]:", false, false).fromFirstOccurrenceOf (": ", false, false).toStdString();
                if (note.empty())
                    note = r.error.toStdString();
                if (! juce::String (note).startsWith (pair.expect))
                    failure = "refused with another message";
            }
        }
        else if (r.isAccepted() && ! r.worse_after)
            failure = "accepted, not flagged";

        if (pair.counted)
        {
            ++counted;
            countedAccepted += r.isAccepted() ? 1 : 0;
        }
        if (! failure.empty())
        {
            ok = false;
            note = "FAIL: " + failure + (note.empty() ? "" : "; " + note);
        }

        const bool measured = r.isAccepted() && pair.scene != nullptr;
        std::printf ("%-16s %-62s %-8s %-18s %7s %7s %6s %6s %6.1f %5s %5.1f->%5.1f  %s\n", pair.group.c_str(), pair.name.c_str(),
                     pair.must == Must::accept ? "accept" : pair.must == Must::refuse ? "refuse" : pair.must == Must::rightOrRefused ? "right/ref" : "no-wrong", verdict.c_str(),
                     measured ? format ("%.1f", score.median * 1e6).c_str() : "-", measured ? format ("%.1f", score.p95 * 1e6).c_str() : "-",
                     measured ? format ("%.2f", score.firstSecond).c_str() : "-", measured ? format ("%.2f", score.doubtfulShare).c_str() : "-",
                     doubtSeconds, r.worse_after ? "yes" : "no", r.comb_take_before, r.comb_take_after, note.c_str());
        if (explain && measured && pair.resyncAt < 0.0 && ! failure.empty())
            explainPair (pair, r);
        std::fflush (stdout);
    }

    const double share = counted > 0 ? (double) countedAccepted / counted : 1.0;
    std::printf ("\ntwo-talker pairs at >= 15 dB SNR and bleed <= -12 dB: %d of %d accepted (%.0f %%, aim 80 %%)\n", countedAccepted, counted,
                 100.0 * share);
    if (share < 0.8)
        ok = false;
    std::printf ("processor time of the runs: %.1f s", full);
    if (cost && bare > 0.0)
        std::printf ("; without the scene work %.1f s: the scene work costs %.1f %% of a run (aim 25 %%)", bare, 100.0 * (full - bare) / bare);
    std::printf ("\nscenes/verdict/build=%s: %s\n", buildType, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

#pragma once

// Dialogue scenes built from the shared test recordings: talkers at the source positions of the
// 32-microphone room responses, one boom on an array microphone hearing every talker through the
// room, a lavalier at each talker's mouth hearing the others as bleed through the room, lines that
// alternate with pauses, without them or overlapping, noise beds, moving talkers, a wireless
// re-sync, a second recorder's clock and a lavalier wired the other way round.

#include "AlignmentResult.h"
#include "RoomAudio.h"

#include <functional>
#include <vector>

namespace crv::test
{

struct SceneTalker
{
    int source = 1;                                     // rir_source_<source>.wav: 1, 5 or 9
    std::vector<juce::String> speech;                   // recordings under speech/, said in turn
    std::function<double (double)> move;                // extra delay to the boom (s) over time; empty: still
};

struct SceneSetup
{
    std::vector<SceneTalker> talkers;
    int boomMic = 8;                 // 0 to 31
    bool cleanDirect = false;        // the boom's direct sound one clean impulse (a boom close by)
    double bleedDb = -15.0;          // the other talkers in a lavalier, against its own
    double snr = 20.0;               // the boom's noise bed against its speech; the lavaliers' 10 dB lower
    juce::String bed = "doing_the_dishes";
    double lineMin = 2.0, lineMax = 8.0;   // seconds of speech per line
    double pause = 0.6;              // between lines; 0 none, negative an overlap
    double seconds = 20.0;           // length of the take
    int seed = 1;
    double resyncAt = -1.0;          // the lavaliers' delay jumps by resyncJump there (s)
    double resyncJump = 0.0;
    double ppm = 0.0;                // the lavaliers' recorder runs this much fast
    double lavDelay = 0.0;           // the lavaliers' recorder's own offset (s, positive: later)
    int lavSign = 1;
};

struct SceneLine
{
    int talker = 0;
    double start = 0.0, end = 0.0;
};

struct Scene
{
    juce::AudioBuffer<float> boom;
    std::vector<juce::AudioBuffer<float>> lavs;
    std::vector<SceneLine> lines;
    std::vector<std::function<double (double)>> truth;   // lavalier k against the boom while its talker speaks
    // The same through the direct sound's lobe of the other sign, and the sign of the lavalier
    // against the boom's direct sound: a run that turns the lavalier the other way is right there.
    std::vector<std::function<double (double)>> truthOther;
    std::vector<int> sign;
    std::vector<std::vector<bool>> speaking;              // per talker, per 10 ms: its own speech is on
    bool ok = false;                                       // the recordings were read
};

Scene makeScene (const SceneSetup& setup);

/** The lines makeScene lays out for setup (cheap: no recording is read). */
std::vector<SceneLine> sceneLines (const SceneSetup& setup);

/** How a lavalier's curve measures against the truth over its own talker's speech (10 ms steps),
    outside the stretches the result marks doubtful and with them. */
struct SceneScore
{
    double median = 0.0, p95 = 0.0;           // seconds, outside the doubtful stretches
    double firstSecond = 1.0;                 // share of the first second of its lines within 150 us
    double doubtfulShare = 0.0;               // share of its speech inside doubtful stretches
    double medianAll = 0.0, p95All = 0.0;     // seconds, over all of its speech
    double worstError = 0.0;                  // the largest error outside the doubtful stretches
};

SceneScore scoreLav (const Scene& scene, int talker, const AlignmentResult& result);

} // namespace crv::test

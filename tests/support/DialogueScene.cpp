/*
 * Builds a synthetic dialogue take with known timing and scores an alignment against it. Recorded
 * speech is laid out line by line as each talker's dry track, which goes through measured room
 * responses into the boom mix and, with bleed, noise and a clock curve, into one lavalier track
 * per talker. Alongside the audio, makeScene keeps the true delay functions and polarity that
 * scoreLav compares a result with. Line lengths follow from the seed, and room responses and noise
 * beds are kept in static caches.
 */
#include "DialogueScene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace crv::test
{

namespace
{
    using namespace room;

    /** A recording at 16 kHz less its quiet start and end (20 ms frames 40 dB under its loudest). */
    Signal trimmedSpeech (const juce::String& name)
    {
        double sr = 0.0;
        auto s = readChannel ("speech/" + name, 0, &sr);
        if (s.empty())
            return s;
        s = toRate (s, sr);
        const size_t frame = 320;
        std::vector<double> levels;
        for (size_t f = 0; (f + 1) * frame <= s.size(); ++f)
        {
            double sum = 0.0;
            for (size_t i = f * frame; i < (f + 1) * frame; ++i)
                sum += s[i] * s[i];
            levels.push_back (sum / frame);
        }
        if (levels.empty())
            return s;
        const double top = *std::max_element (levels.begin(), levels.end());
        size_t first = 0, last = levels.size();
        // Levels are mean squares, so 40 dB is a factor of 1e-4. In an all-zero recording the
        // comparison 0 < 0 fails and nothing is trimmed.
        while (first < last && levels[first] < 1e-4 * top)
            ++first;
        while (last > first && levels[last - 1] < 1e-4 * top)
            --last;
        return Signal (s.begin() + (std::ptrdiff_t) (first * frame), s.begin() + (std::ptrdiff_t) (last * frame));
    }

    /** The response from a source position to a microphone as measured, less the latency that
        every one of the three positions shares at that microphone (beyond 5 ms before the
        earliest direct sound), so that the talkers keep their own delays. */
    const Room& roomOf (int source, int mic)
    {
        // A map does not move its elements when it grows, so references returned earlier stay
        // valid.
        static std::map<std::pair<int, int>, Room> rooms;
        const auto key = std::make_pair (source, mic);
        auto found = rooms.find (key);
        if (found == rooms.end())
        {
            const auto raw = [mic] (int s) { return rawRoomFrom ("rir/rir_source_" + juce::String (s) + ".wav", mic, false); };
            double earliest = 1e9;
            for (int s : { 1, 5, 9 })
                earliest = std::min (earliest, raw (s).delay);
            auto room = raw (source);
            // At 16 kHz an earliest arrival of 20.1 ms allows 15.1 ms, or 241.6 samples, rounded
            // down to 241. An arrival within 5 ms gives 0 and cuts nothing.
            const auto trim = (size_t) std::max (0.0, std::floor ((earliest - 0.005) * rate));
            if (trim < room.response.size())
            {
                room.response.erase (room.response.begin(), room.response.begin() + (std::ptrdiff_t) trim);
                // Shifted by the whole samples really cut, not by the time aimed at, so both
                // delays still point at their arrivals.
                room.delay -= (double) trim / rate;
                room.otherDelay -= (double) trim / rate;
            }
            found = rooms.emplace (key, std::move (room)).first;
        }
        return found->second;
    }

    /** roomOf with the 2 ms around its direct sound made one impulse of the same energy, at
        the whole sample nearest the direct sound's peak. */
    const Room& cleanRoomOf (int source, int mic)
    {
        static std::map<std::pair<int, int>, Room> rooms;
        const auto key = std::make_pair (source, mic);
        auto found = rooms.find (key);
        if (found == rooms.end())
        {
            // A copy, because the response cached by roomOf must stay as measured.
            auto room = roomOf (source, mic);
            auto& h = room.response;
            const auto direct = (size_t) std::llround (room.delay * rate);
            double energy = 0.0;
            // 16 samples either side are 1 ms at 16 kHz. The min stops the unsigned start from
            // wrapping: with direct at 10 the loop begins at 0.
            for (size_t k = direct - std::min<size_t> (direct, 16); k <= direct + 16 && k < h.size(); ++k)
            {
                energy += h[k] * h[k];
                h[k] = 0.0;
            }
            // The root of the summed squares keeps the energy: 0.6 and -0.8 become a single 1.0.
            if (direct < h.size())
                h[direct] = std::sqrt (energy);
            // One positive impulse leaves no second candidate, so both delays agree and the sign
            // is plus.
            room.delay = room.otherDelay = (double) direct / rate;
            room.sign = 1;
            found = rooms.emplace (key, std::move (room)).first;
        }
        return found->second;
    }

    const Signal& bedOf (const juce::String& name)
    {
        static std::map<juce::String, Signal> beds;
        auto found = beds.find (name);
        if (found == beds.end())
        {
            double sr = 0.0;
            auto s = readChannel ("noise/" + name + ".wav", 0, &sr);
            found = beds.emplace (name, s.empty() ? s : toRate (s, sr)).first;
        }
        return found->second;
    }

    // Gives the lavaliers a different recording from the boom's, so that the noise holds no shared
    // signal to align on.
    juce::String nextBed (const juce::String& bed)
    {
        if (bed == "doing_the_dishes")
            return "running_tap";
        if (bed == "running_tap")
            return "exercise_bike";
        return "doing_the_dishes";
    }
}

namespace
{
    /** The lines in turn, each with its length as drawn. */
    std::vector<std::pair<SceneLine, double>> drawLines (const SceneSetup& setup)
    {
        std::vector<std::pair<SceneLine, double>> lines;
        // Seeded from the setup alone, so sceneLines and makeScene get the same lines from the
        // same setup.
        std::mt19937 random ((unsigned) setup.seed);
        std::uniform_real_distribution<double> lineLength (setup.lineMin, setup.lineMax);
        const auto talkers = std::max<size_t> (1, setup.talkers.size());
        double t = 0.3;
        for (size_t line = 0; t < setup.seconds - 0.5; ++line)
        {
            // The last line is cut at the end of the take: in 10 s, 2 s drawn at 9.4 become 0.6.
            const double length = std::min (lineLength (random), setup.seconds - t);
            lines.push_back ({ { (int) (line % talkers), t, t + length }, length });
            t += length + setup.pause;
        }
        return lines;
    }
}

std::vector<SceneLine> sceneLines (const SceneSetup& setup)
{
    std::vector<SceneLine> lines;
    for (const auto& [line, length] : drawLines (setup))
        lines.push_back (line);
    return lines;
}

// Needs at least one talker, since the boom's level is taken from dry[0]. Unreadable or missing
// speech returns the scene early, before any audio is made and before ok is set.
Scene makeScene (const SceneSetup& setup)
{
    Scene scene;
    const auto count = (size_t) (setup.seconds * rate);
    const auto talkers = setup.talkers.size();

    // Each talker's dry speech over the take: lines in turn, each read on from where its last ended.
    std::vector<Signal> dry (talkers, Signal (count, 0.0));
    std::vector<Signal> said (talkers);
    std::vector<size_t> read (talkers, 0);
    for (size_t k = 0; k < talkers; ++k)
    {
        for (const auto& name : setup.talkers[k].speech)
        {
            auto s = trimmedSpeech (name);
            if (s.empty())
                return scene;
            // The speaking threshold further down assumes this level of 0.05.
            scaleTo (s, 0.05);
            said[k].insert (said[k].end(), s.begin(), s.end());
            said[k].insert (said[k].end(), (size_t) (0.15 * rate), 0.0);   // a breath between sentences
        }
        if (said[k].empty())
            return scene;
    }

    for (const auto& [line, length] : drawLines (setup))
    {
        scene.lines.push_back (line);
        const auto k = (size_t) line.talker;
        const auto from = (size_t) (line.start * rate), n = (size_t) (length * rate);
        // Speech wraps round when a talker runs out of it. Lines that overlap, as a negative pause
        // could make them, add up.
        for (size_t i = 0; i < n && from + i < count; ++i)
            dry[k][from + i] += said[k][(read[k] + i) % said[k].size()];
        read[k] += n;
    }

    // The speech of each talker, per 10 ms: on where its frame holds a hundredth of its lines' power.
    scene.speaking.assign (talkers, std::vector<bool> (count / 160, false));
    for (size_t k = 0; k < talkers; ++k)
        for (size_t f = 0; f < count / 160; ++f)
        {
            double sum = 0.0;
            for (size_t i = f * 160; i < (f + 1) * 160; ++i)
                sum += dry[k][i] * dry[k][i];
            // 0.05 squared is 0.0025, and a hundredth of it 2.5e-5. Taken from the dry track, so
            // noise, bleed and room tails do not count as speech.
            scene.speaking[k][f] = sum / 160.0 >= 0.01 * 0.05 * 0.05;
        }

    Signal boom (count, 0.0);
    for (size_t k = 0; k < talkers; ++k)
    {
        const auto& move = setup.talkers[k].move;
        const auto& path = setup.cleanDirect ? cleanRoomOf (setup.talkers[k].source, setup.boomMic)
                                            : roomOf (setup.talkers[k].source, setup.boomMic);
        const auto heard = convolve (move ? alongCurve (dry[k], move) : dry[k], path.response);
        for (size_t i = 0; i < count; ++i)
            boom[i] += heard[i];
    }
    // the responses are measured at their own level: the boom at the lavaliers' speech level
    scaleTo (boom, std::sqrt (power (dry[0]) * (double) talkers));
    boom = withNoise (boom, bedOf (setup.bed), setup.snr, (size_t) setup.seed * 7919);
    scene.boom = toBuffer (boom);

    // by value: the truth outlives the setup
    const auto lavClock = [at = setup.resyncAt, jump = setup.resyncJump, offset = setup.lavDelay, ppm = setup.ppm] (double time)
    { return offset + (at >= 0.0 && time >= at ? jump : 0.0) - ppm * 1e-6 * time; };
    // Own voice and bleed come first, then noise, then the clock, then polarity: the lavalier's
    // clock has to bend everything its microphone picked up.
    for (size_t k = 0; k < talkers; ++k)
    {
        Signal lav = dry[k];
        // the others through the room, heard at the far array's microphone nearest the boom's
        const int bleedMic = (setup.boomMic + 16) % 32;
        for (size_t j = 0; j < talkers; ++j)
        {
            if (j == k)
                continue;
            auto heard = convolve (dry[j], roomOf (setup.talkers[j].source, bleedMic).response);
            // Bleed is set relative to that talker's own dry level: -20 dB gives a tenth of it.
            scaleTo (heard, std::sqrt (power (dry[j])) * std::pow (10.0, setup.bleedDb / 20.0));
            for (size_t i = 0; i < count; ++i)
                lav[i] += heard[i];
        }
        lav = withNoise (lav, bedOf (nextBed (setup.bed)), setup.snr + 10.0, (size_t) (setup.seed * 104729 + k * 31337));
        // Skipped when the curve would be zero throughout, which leaves the samples as they are.
        // For example, a delay of 10 ms, 50 ppm and a 20 ms jump at 30 s give 10 + 20 - 2 = 28 ms
        // at 40 s.
        if (setup.resyncAt >= 0.0 || setup.ppm != 0.0 || setup.lavDelay != 0.0)
            lav = alongCurve (lav, lavClock);
        for (auto& v : lav)
            v *= setup.lavSign;
        scene.lavs.push_back (toBuffer (lav));

        const auto& room = setup.cleanDirect ? cleanRoomOf (setup.talkers[k].source, setup.boomMic)
                                            : roomOf (setup.talkers[k].source, setup.boomMic);
        const auto move = setup.talkers[k].move;
        // The lavalier's true delay against the boom is its clock less the room path and the move:
        // a clock of 10 ms, a path of 4 and a move of 1 give 5 ms.
        for (auto [path, list] : { std::make_pair (room.delay, &scene.truth), std::make_pair (room.otherDelay, &scene.truthOther) })
            list->push_back ([path = path, move, lavClock] (double time)
                             { return lavClock (time) - path - (move ? move (time) : 0.0); });
        scene.sign.push_back (room.sign * setup.lavSign);
    }

    scene.ok = ! readFailed();
    return scene;
}

SceneScore scoreLav (const Scene& scene, int talker, const AlignmentResult& result)
{
    SceneScore score;
    const auto& points = result.points;
    const auto& doubtful = result.doubtful;
    const auto& speaking = scene.speaking[(size_t) talker];
    // A result with the opposite polarity is taken to have locked to the room's other arrival, so
    // it is measured against that one's delay.
    const auto& truth = result.sign == scene.sign[(size_t) talker] ? scene.truth[(size_t) talker]
                                                                   : scene.truthOther[(size_t) talker];
    const auto marked = [&doubtful] (double time)
    {
        for (const auto& s : doubtful)
            if (s.start <= time && time < s.end)
                return true;
        return false;
    };
    std::vector<double> kept, all;
    size_t inDoubt = 0;
    for (size_t f = 0; f < speaking.size(); ++f)
    {
        if (! speaking[f])
            continue;
        const double time = (double) f * 0.01 + 0.005;
        const double error = std::abs (delayAt (points, time) - truth (time));
        all.push_back (error);
        // Only undoubted frames count towards median, p95 and worstError, so marking more frames
        // can flatter these; doubtfulShare and the figures over all frames show the cost.
        if (marked (time))
            ++inDoubt;
        else
        {
            kept.push_back (error);
            score.worstError = std::max (score.worstError, error);
        }
    }
    // With no speaking frame the figures keep their defaults, as there is nothing to take a
    // percentile of.
    if (! all.empty())
    {
        score.medianAll = percentile (all, 0.5);
        score.p95All = percentile (all, 0.95);
        score.doubtfulShare = (double) inDoubt / (double) all.size();
    }
    if (! kept.empty())
    {
        score.median = percentile (kept, 0.5);
        score.p95 = percentile (kept, 0.95);
    }
    size_t first = 0, right = 0;
    for (const auto& line : scene.lines)
    {
        if (line.talker != talker)
            continue;
        for (double time = line.start + 0.005; time < std::min (line.end, line.start + 1.0); time += 0.01)
        {
            // Steps run from the line's start up to one second, not along the frame grid, so the
            // index can pass the last whole frame and is checked.
            const auto f = (size_t) (time / 0.01);
            if (f >= speaking.size() || ! speaking[f] || marked (time))
                continue;
            ++first;
            // 150 microseconds are 2.4 samples at 16 kHz.
            right += std::abs (delayAt (points, time) - truth (time)) <= 150e-6 ? 1 : 0;
        }
    }
    if (first > 0)
        score.firstSecond = (double) right / (double) first;
    return score;
}

} // namespace crv::test

// Which real-room pairs the analysis accepts, and how well it measures them.
//
// Every pair is built from the shared test recordings: the real VOiCES microphones, dry speech
// against speech through measured room responses, a drifting delay, a moving talker through whole
// measured rooms (responses as they are), pairs that share only a noise source, unrelated speech,
// speech against noise, and a delay beyond the search range.
// Each runs through the whole analysis; the table shows the confidence, which test accepted it
// (or that it was refused), the whitened-correlation figures behind the second test, the delay
// error against the truth where it is known, the comb score before and after, and what the
// second test cost.
//
// Usage: bench_rooms [--help] [--only TEXT] [--windows] [--rule NAME=VALUE ...]
// Exit codes: 0 every must-accept pair accepted within the aims and every must-refuse pair
// refused; 1 otherwise; 2 the test recordings could not be read.

#include "AnalysisModuleSource.h"
#include "NativeFFT.h"
#include "ScriptHost.h"
#include "RoomAudio.h"
#include "TestAudio.h"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace crv;

namespace
{

constexpr double pi = 3.14159265358979323846;
const char* const buildType = CORVANE_BUILD_TYPE;

using test::Signal;
using test::Room;
using namespace test::room;

/** Lines the module sends through progress, for the bench to read: the track's confidence and
    the second test's figures, window by window. */
const char* const traceAppendix = R"LUA(
do
  local track, check = P.track, P.whitened_check
  P.track = function(...)
    local t = track(...)
    progress(string.format("bench:confidence %.17g", t.confidence))
    return t
  end
  P.whitened_check = function(...)
    progress("bench:check")
    local pass, s = check(...)
    local parts = { string.format("bench:done %d %d %.3f %.5f", s.windows, math.floor((s.fraction or 0) * s.windows + 0.5), s.modulation or 0, s.repaired or 0) }
    for i = 1, s.windows do
      parts[#parts + 1] = string.format("%.5f %.5f %.5f %.5f", s.prominences[i], math.min(s.errors[i], 1e6), s.spreads[i], s.heights[i])
    end
    progress(table.concat(parts, " "))
    -- every window's whitened curve summed over the whole take: for a still talker, what the
    -- evidence of the whole take says about where the direct sound is
    local sum, L = {}, nil
    for _, w in ipairs(s.looked or {}) do
      local c = w.curve
      if L == nil then
        L = 0
        while c[L + 1] ~= nil do L = L + 1 end
        for l = -L, L do sum[#sum + 1] = 0.0 end
      end
      for l = -L, L do sum[l + L + 1] = sum[l + L + 1] + c[l] end
    end
    if L then
      local text = {}
      for i = 1, #sum do text[i] = string.format("%.6g", sum[i]) end
      progress("bench:summed " .. table.concat(text, " "))
    end
    -- with --lines: the windows' whitened curves summed along every straight line (a still or
    -- steadily drifting talker), for what the whole take's evidence can carry at best
    if L and P.bench_lines and #s.looked >= 2 then
      local ws = s.looked
      local t0, t1 = ws[1].time, ws[#ws].time
      local tm = 0.5 * (t0 + t1)
      local found = {}
      for sg = -1, 1, 2 do
        for step = -200, 200 do
          local slope = step * 0.1
          local reach = L - math.ceil(math.abs(slope) * (t1 - t0) / 2) - 2
          local acc = {}
          for l = -reach, reach do acc[l] = 0.0 end
          for _, w in ipairs(ws) do
            local shift, c = math.floor(slope * (w.time - tm) + 0.5), w.curve
            for l = -reach, reach do acc[l] = acc[l] + sg * c[l + shift] end
          end
          local mean, deviation, n = 0.0, 0.0, 2 * reach + 1
          for l = -reach, reach do mean = mean + acc[l] end
          mean = mean / n
          for l = -reach, reach do deviation = deviation + math.abs(acc[l] - mean) end
          deviation = math.max(1e-12, 1.2533 * deviation / n)
          for l = -reach + 1, reach - 1 do
            if acc[l] > acc[l - 1] and acc[l] >= acc[l + 1] then
              found[#found + 1] = { (acc[l] - mean) / deviation, l, slope, sg }
            end
          end
        end
      end
      table.sort(found, function(a, b) return a[1] > b[1] end)
      -- the best four at lags more than 3 samples apart
      local text, kept = { string.format("bench:lines %.4f", tm) }, {}
      for _, f in ipairs(found) do
        local apart = true
        for _, k in ipairs(kept) do
          if math.abs(k[2] - f[2]) <= 3 then apart = false end
        end
        if apart then
          kept[#kept + 1] = f
          text[#text + 1] = string.format("%.2f %d %.1f %d", f[1], f[2], f[3], f[4])
          if #kept == 4 then break end
        end
      end
      progress(table.concat(text, " "))
    end
    if s.pooled_fraction then progress(string.format("bench:pooled %.5f %.3f", s.pooled_fraction, s.pooled_z or 0)) end
    local track, sr = select(3, ...), select(6, ...)
    for _, w in ipairs(s.looked or {}) do
      local f = w.found
      local function lag(i) return f[i] and f[i].lag or 0 end
      local function val(i) return f[i] and f[i].value or 0 end
      local function at(points, t)
        local k = 2
        while k < #points and points[k].time < t do k = k + 1 end
        local a, b = points[k - 1], points[k]
        return b.time > a.time and a.delay + (b.delay - a.delay) * (t - a.time) / (b.time - a.time) or a.delay
      end
      if _ == 1 then progress(string.format("bench:look -1 sign %d -> %d flips %d of %d ratio %.2f", select(8, ...), s.sign or 0, s.flips or 0, s.voters or 0, s.ratio or 0)) end
      progress(string.format("bench:look %.3f %d %.2f %.3f %.2f %.3f %.2f %.3f %s %.2f %.2f", w.time, #w.clear, lag(1), val(1), lag(2), val(2),
        lag(3), val(3), w.evidence and string.format("%.2f", w.evidence) or "-", at(track.points, w.time) * sr, at(s.points, w.time) * sr))
    end
    return pass, s
  end
end
)LUA";

struct Pair
{
    std::string group;       // "accept" or "refuse"
    std::string name;
    Signal primary, target;
    double sampleRate = rate;
    double range = 20.0;
    std::function<double (double)> truth;   // true delay at primary time t; empty when unknown
    bool measuredTruth = false;             // the truth is itself a measurement: no aims
    std::vector<bool> speaking;             // per 20 ms frame of the primary: its speech is active
    std::function<double (double)> truthOther;   // for a direct sound of both signs: at its other lobe
    int directSign = 1;                     // the polarity that the truth belongs to
};

struct Window
{
    double prominence, error, spread, height;
};

struct Outcome
{
    bool accepted = false;
    juce::String acceptedBy, error;
    double confidence = -1.0;
    int agreeing = 0;
    double modulation = 0.0;
    juce::StringArray looks;   // the second test's windows: time, clear count, three peaks, evidence, curve before and after
    double repaired = 0.0;   // share of the take whose curve the second test rebuilt
    double pooled = -1.0;    // the pooled look's share of windows clear and agreeing; -1: it did not run
    double pooledZ = 0.0;    // its median pooled peak height over the floor
    std::vector<Window> windows;
    std::vector<double> summed;   // the second test's windows' whitened curves summed, lags -L .. L
    juce::String lines;           // with --lines: the middle time, then the best straight lines (z, lag, slope, sign)
    double seconds = 0.0, checkSeconds = 0.0;
    double median = 0.0, p95 = 0.0, worstSecond = 0.0, combBefore = 0.0, combAfter = 0.0;
    bool hasTruth = false;
    int sign = 0;
};

Outcome run (const std::string& module, const Pair& pair)
{
    Outcome out;
    // Processor time of this thread (the run works on the calling thread): the machine is shared.
    auto now = []
    {
        timespec ts {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
        return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
    };
    double checkStart = 0.0;
    auto progress = [&] (const juce::String& label)
    {
        if (label.startsWith ("bench:confidence "))
            out.confidence = label.fromFirstOccurrenceOf (" ", false, false).getDoubleValue();
        else if (label == "bench:check")
            checkStart = now();
        else if (label.startsWith ("bench:pooled "))
        {
            out.pooled = label.fromFirstOccurrenceOf (" ", false, false).getDoubleValue();
            out.pooledZ = label.fromLastOccurrenceOf (" ", false, false).getDoubleValue();
        }
        else if (label.startsWith ("bench:summed "))
        {
            juce::StringArray tokens;
            tokens.addTokens (label.fromFirstOccurrenceOf (" ", false, false), " ", "");
            for (const auto& token : tokens)
                out.summed.push_back (token.getDoubleValue());
        }
        else if (label.startsWith ("bench:lines "))
            out.lines = label.fromFirstOccurrenceOf (" ", false, false);
        else if (label.startsWith ("bench:look "))
            out.looks.add (label.fromFirstOccurrenceOf (" ", false, false));
        else if (label.startsWith ("bench:done "))
        {
            out.checkSeconds = now() - checkStart;
            juce::StringArray tokens;
            tokens.addTokens (label, " ", "");
            out.agreeing = tokens[2].getIntValue();
            out.modulation = tokens[3].getDoubleValue();
            out.repaired = tokens[4].getDoubleValue();
            for (int i = 5; i + 3 < tokens.size(); i += 4)
                out.windows.push_back ({ tokens[i].getDoubleValue(), tokens[i + 1].getDoubleValue(),
                                         tokens[i + 2].getDoubleValue(), tokens[i + 3].getDoubleValue() });
        }
    };
    std::atomic<bool> cancel { false };
    const double begin = now();
    const auto result = runAnalysisWithModule (module, { test::makeClip (toBuffer (pair.primary), pair.sampleRate, 0.0, "Boom") },
                                               test::makeClip (toBuffer (pair.target), pair.sampleRate, 0.0, "Lav"),
                                               { pair.range, false, 0 }, cancel, progress);
    out.seconds = now() - begin;
    out.accepted = result.isAccepted();
    out.acceptedBy = result.accepted_by;
    out.error = result.error;
    if (! out.accepted)
        return out;
    if (pair.truth)
    {
        // a run that used the other polarity is judged at the direct sound's other lobe, where
        // the direct sound has one
        const auto& truth = result.sign != pair.directSign && pair.truthOther ? pair.truthOther : pair.truth;
        std::vector<double> errors, times;
        const double duration = (double) pair.primary.size() / pair.sampleRate;
        for (double t = 0.0; t < duration; t += 0.001)
            if (pair.speaking.empty() || pair.speaking[std::min (pair.speaking.size() - 1, (size_t) (t / 0.02))])
            {
                errors.push_back (std::abs (delayAt (result.points, t) - truth (t)) * 1e6);
                times.push_back (t);
            }
        out.median = percentile (errors, 0.5);
        out.p95 = percentile (errors, 0.95);
        // On a long take a wrong stretch of a few seconds hides in the take's percentiles: the
        // worst median over any second of the take holding a quarter of a second of speech.
        size_t from = 0, to = 0;
        for (double t = 0.0; t + 1.0 <= std::max (1.0, duration); t += 0.1)
        {
            while (from < times.size() && times[from] < t)
                ++from;
            to = std::max (to, from);
            while (to < times.size() && times[to] < t + 1.0)
                ++to;
            if (to - from >= 250)
                out.worstSecond = std::max (out.worstSecond, percentile ({ errors.begin() + (long) from, errors.begin() + (long) to }, 0.5));
        }
        out.hasTruth = true;
    }
    out.sign = result.sign;
    out.combBefore = result.before.comb;
    out.combAfter = result.after.comb;
    return out;
}

/** Where the whole take's summed whitened evidence puts a still talker's direct sound: its height
    over the floor (mean absolute deviation x 1.2533), its rank among the peaks, and the best peak. */
std::string summedLine (const std::string& name, const std::vector<double>& summed, int sign, double truth)
{
    const int lags = (int) summed.size() / 2;
    std::vector<double> v (summed.size());
    double mean = 0.0, deviation = 0.0;
    for (size_t i = 0; i < v.size(); ++i)
        mean += (v[i] = sign * summed[i]);
    mean /= (double) v.size();
    for (const double x : v)
        deviation += std::abs (x - mean);
    deviation = std::max (1e-12, 1.2533 * deviation / (double) v.size());
    std::vector<std::pair<double, int>> peaks;   // height, lag
    for (size_t i = 1; i + 1 < v.size(); ++i)
        if (v[i] > v[i - 1] && v[i] >= v[i + 1])
            peaks.push_back ({ (v[i] - mean) / deviation, (int) i - lags });
    std::sort (peaks.begin(), peaks.end(), std::greater<>());
    // the truth's peak: the highest peak within a sample of it
    double height = -1e9;
    for (const auto& [z, lag] : peaks)
        if (std::abs ((double) lag - truth) <= 1.0)
            height = std::max (height, z);
    const auto rank = std::count_if (peaks.begin(), peaks.end(), [&] (auto& p) { return p.first > height; }) + 1;
    return juce::String::formatted ("  %-62s direct %7.2f  %5.1f  rank %3d   best %5d  %5.1f", name.c_str(), truth,
                                    height, (int) rank, peaks.empty() ? 0 : peaks[0].second, peaks.empty() ? 0.0 : peaks[0].first).toStdString();
}

} // namespace

int main (int argc, char** argv)
{
    const char* only = nullptr;
    bool showWindows = false;
    int repeat = 1;
    std::string rules;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--help") == 0)
        {
            std::printf ("bench_rooms [--only TEXT] [--windows] [--lines] [--repeat N] [--rule NAME=VALUE ...]: which real-room pairs built from\n"
                         "../shared/testdata the analysis accepts and how well it measures them. --only runs the pairs\n"
                         "whose name contains TEXT (or one of several, separated by commas); --windows prints the second test's figures for every window;\n"
                         "--lines sums the second test's windows along every straight line (slopes up to 20 samples/s, both signs)\n"
                         "and prints the best four, for what the whole take can carry at best (slow: seconds a pair);\n"
                         "--repeat N makes every take of the two talkers N times as long (their speech said N times over);\n"
                         "--rule overrides one of the second test's thresholds for this run (P.whitened_rules).\n"
                         "Exit 0: every must-accept pair accepted (median error <= 25 us, 95th percentile <= 150 us\n"
                         "where the truth is known) and every must-refuse pair refused; 1: otherwise; 2: recordings missing.\n");
            return 0;
        }
        if (std::strcmp (argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp (argv[i], "--windows") == 0)
            showWindows = true;
        else if (std::strcmp (argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::clamp (std::atoi (argv[++i]), 1, 1000);
        else if (std::strcmp (argv[i], "--lines") == 0)
            rules += "P.bench_lines = true\n";
        else if (std::strcmp (argv[i], "--rule") == 0 && i + 1 < argc)
            rules += std::string ("P.whitened_rules.") + argv[++i] + "\n";
    }

    // Read speech at 16 kHz, 12.4 s: two passages of one reader.
    Signal speech;
    for (const char* part : { "0870", "0890" })
    {
        const auto s = readChannel (juce::String ("speech/sense_and_sensibility_01_austen_64kb-") + part + ".wav", 0);
        speech.insert (speech.end(), s.begin(), s.end());
    }
    Signal other;
    for (const char* part : { "aew_a0001", "aew_a0002", "axb_a0004", "axb_a0006" })
    {
        const auto s = readChannel (juce::String ("speech/cmu_arctic_us_") + part + ".wav", 0);
        other.insert (other.end(), s.begin(), s.end());
    }
    const auto dishes = readChannel ("noise/doing_the_dishes.wav", 0);
    const auto tap = readChannel ("noise/running_tap.wav", 0);
    const auto bike = readChannel ("noise/exercise_bike.wav", 0);
    const juce::String voices = "multimic/Lab41-SRI-VOiCES-rm1-";
    const auto close = readChannel (voices + "none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav", 0);
    const auto mid = readChannel (voices + "tele-sp0083-ch003054-sg0005-mc03-stu-mid-dg090.wav", 0);
    const auto behind = readChannel (voices + "musi-sp0083-ch003054-sg0005-mc07-stu-beh-dg090.wav", 0);
    const auto wall = readChannel (voices + "babb-sp0083-ch003054-sg0005-mc12-lav-wal-dg090.wav", 0);
    if (test::room::readFailed())
        return 2;

    // --repeat: long takes, the talkers saying it all again; a walk ends after its 15 s and a
    // drift spreads over the whole take
    {
        const Signal a = speech, b = other;
        for (int i = 1; i < repeat; ++i)
        {
            speech.insert (speech.end(), a.begin(), a.end());
            other.insert (other.end(), b.begin(), b.end());
        }
    }
    const size_t count = speech.size();
    const double duration = (double) count / rate;
    double mean = 0.0;
    for (double v : speech)
        mean += v / (double) count;
    for (auto& v : speech)
        v -= mean;
    scaleTo (speech, 0.063);
    other.resize (count, 0.0);
    scaleTo (other, 0.063);

    // Lavalier: a chest capsule's response (low cut, presence lift), zero phase, so that it adds
    // no delay of its own.
    const auto capsule = zeroPhaseFilter ([] (double f)
                                          {
                                              const double q = (f / 150.0) * (f / 150.0);
                                              return q / (1.0 + q) * (1.0 + 0.6 * std::exp (-std::pow (std::log (f / 4000.0 + 1e-9) / 0.5, 2.0)));
                                          },
                                          511);
    Signal chest = convolve (speech, capsule);
    chest.erase (chest.begin(), chest.begin() + 255);
    chest.resize (count, 0.0);

    struct RoomFile
    {
        const char* name;
        const char* path;
        int channel;
    };
    const std::vector<RoomFile> roomFiles {
        { "array1", "rir/rir_source_1.wav", 0 },
        { "array5", "rir/rir_source_5.wav", 8 },
        { "array9", "rir/rir_source_9.wav", 16 },
        { "seminar", "rir/rir_clap.wav", 0 },
        { "seminar_ear", "rir/brir_clap.wav", 1 },
    };
    std::map<std::string, Room> rooms, rawRooms;
    for (const auto& file : roomFiles)
        rooms[file.name] = roomFrom (file.path, file.channel);
    if (test::room::readFailed())
        return 2;

    std::vector<Pair> pairs;
    auto wanted = [&] (const std::string& name)
    {
        if (only == nullptr)
            return true;
        juce::StringArray texts;
        texts.addTokens (only, ",", "");
        for (const auto& text : texts)
            if (name.find (text.toStdString()) != std::string::npos)
                return true;
        return false;
    };
    auto add = [&] (Pair pair)
    {
        if (wanted (pair.name))
            pairs.push_back (std::move (pair));
    };
    const double snrs[] = { 30.0, 20.0, 10.0 };

    // Must accept. The real close/mid pair: its truth, +2.50 ms, is itself measured (a plain
    // whitened correlation of the whole recordings), so its errors are shown but held to no aim.
    for (double snr : snrs)
    {
        char name[80];
        std::snprintf (name, sizeof (name), "voices_close_mid/snr=%.0f", snr);
        add ({ "accept", name, withNoise (close, dishes, snr, 0), withNoise (mid, tap, snr, 16000), rate, 20.0,
               [] (double) { return 0.0025; }, true });
    }
    // A dry lavalier 1 ms late against a boom through each measured room; a drifting lavalier
    // against a boom in the two array rooms.
    auto chestOf = [&] (const Signal& dry)
    {
        Signal c = convolve (dry, capsule);
        c.erase (c.begin(), c.begin() + 255);
        c.resize (count, 0.0);
        return c;
    };
    const Signal otherChest = chestOf (other);
    auto speakingOf = [&] (const Signal& dry)
    {
        // 20 ms frames of the dry talker within 25 dB of its loud frames (90th percentile)
        std::vector<double> levels;
        for (size_t first = 0; first + 320 <= dry.size(); first += 320)
        {
            double e = 0.0;
            for (size_t k = first; k < first + 320; ++k)
                e += dry[k] * dry[k];
            levels.push_back (std::sqrt (e / 320.0));
        }
        const double loud = percentile (levels, 0.9);
        std::vector<bool> active;
        for (double v : levels)
            active.push_back (v >= loud * std::pow (10.0, -25.0 / 20.0));
        return active;
    };
    const auto speechActive = speakingOf (speech), otherActive = speakingOf (other);
    auto roomPair = [&] (const std::string& name, const Room& room, std::function<double (double)> lavDelay, double snr, double range,
                         bool second = false, const Signal* boomBed = nullptr, const Signal* lavBed = nullptr)
    {
        if (! wanted (name))
            return;
        auto boom = convolve (second ? other : speech, room.response);
        scaleTo (boom, 0.063);
        auto lav = alongCurve (second ? otherChest : chest, lavDelay);
        scaleTo (lav, 0.063);
        auto truthAt = [lavDelay] (double boomDelay)
        {
            return [lavDelay, boomDelay] (double t)
            {
                double d = lavDelay (t) - boomDelay;
                for (int k = 0; k < 6; ++k)
                    d = lavDelay (t + d) - boomDelay;
                return d;
            };
        };
        Pair pair { "accept", name, withNoise (boom, boomBed ? *boomBed : dishes, snr, 0), withNoise (lav, lavBed ? *lavBed : tap, snr, 16000),
                    rate, range, truthAt (room.delay) };
        pair.directSign = room.sign;
        // both signs: the other lobe stands at least half as high as the first in the whitened
        // direct sound (one clean spike's side lobes reach about a fifth)
        if (room.otherHeight >= 0.5)
            pair.truthOther = truthAt (room.otherDelay);
        pair.speaking = second ? otherActive : speechActive;
        pairs.push_back (std::move (pair));
    };
    for (const auto& file : roomFiles)
        for (double snr : snrs)
        {
            char name[80];
            std::snprintf (name, sizeof (name), "dry_vs_room/room=%s,snr=%.0f", file.name, snr);
            roomPair (name, rooms[file.name], [] (double) { return 0.0010; }, snr, 20.0);
        }
    for (const char* room : { "array5", "array9" })
        for (double snr : snrs)
        {
            char name[80];
            std::snprintf (name, sizeof (name), "drift/room=%s,snr=%.0f", room, snr);
            roomPair (name, rooms[room], [duration] (double t) { return 0.0005 + 0.004 * t / duration; }, snr, 20.0);
        }

    // A talker moving in a whole measured room (the response as it is: direct sound, early
    // reflections, tail) against a chest lavalier: the delay drifts by 3 ms over the take or walks
    // smoothly over 3 ms, or stands still; each noise bed at each level on the boom (the next bed
    // on the lavalier), both talkers.
    const Signal* beds[] = { &dishes, &tap, &bike };
    const char* bedNames[] = { "dishes", "tap", "bike" };
    auto walk = [duration] (double t)
    {
        // wanders over 2.4 ms: smoothstep between knots every 3 s (at most 0.8 ms/s)
        static const double knots[] = { 0.6, 2.2, 1.4, 3.0, 1.8, 1.0 };
        const double u = std::clamp (t, 0.0, duration) / 3.0;
        const auto i = std::min<size_t> (4, (size_t) u);
        const double f = std::clamp (u - (double) i, 0.0, 1.0), s = f * f * (3.0 - 2.0 * f);
        return 0.0005 + 0.001 * (knots[i] + (knots[i + 1] - knots[i]) * s);
    };
    const double movingSnrs[] = { 30.0, 20.0, 15.0 };
    for (int r = 0; r < (int) roomFiles.size(); ++r)
    {
        const auto& file = roomFiles[(size_t) r];
        rawRooms[file.name] = rawRoomFrom (file.path, file.channel);
        int m = 0;
        for (const char* motion : { "drift", "walk", "static" })
            for (int s = 0; s < 3; ++s)
            {
                if (std::strcmp (motion, "static") == 0 && s != 1)
                    continue;
                // every bed meets every level and both talkers over the rooms
                const int bed = (r + m + s) % 3;
                const bool second = (r + m + s) % 2 == 1;
                m += s == 2 ? 1 : 0;
                char name[96];
                std::snprintf (name, sizeof (name), "moving/%s/%s/%s/%s/snr=%.0f", file.name, motion, second ? "arctic" : "austen",
                               bedNames[bed], movingSnrs[s]);
                std::function<double (double)> delay = [] (double) { return 0.0010; };
                if (std::strcmp (motion, "drift") == 0)
                    delay = [duration] (double t) { return 0.0005 + 0.003 * t / duration; };
                else if (std::strcmp (motion, "walk") == 0)
                    delay = walk;
                roomPair (name, rawRooms[file.name], delay, movingSnrs[s], 20.0, second, beds[bed], beds[(bed + 1) % 3]);
            }
    }

    // Must refuse.
    add ({ "refuse", "unrelated_speech", withNoise (speech, dishes, 30.0, 0), withNoise (other, tap, 30.0, 16000) });
    add ({ "refuse", "speech_vs_noise", withNoise (speech, dishes, 20.0, 0), [&] { Signal s (count); for (size_t i = 0; i < count; ++i) s[i] = 0.02 * bike[i % bike.size()]; return s; }() });
    for (const char* file : { "noise_rec_one", "noise_rec_two", "xmas_noise_rec" })
        for (int channel : { 3, 5, 7 })
        {
            const std::string name = std::string ("shared_noise/") + file + ",mics=2+" + std::to_string (channel);
            if (! wanted (name))
                continue;
            double sr = 0.0;
            auto a = readChannel (juce::String ("multimic/") + file + ".wav", 2, &sr);
            auto b = readChannel (juce::String ("multimic/") + file + ".wav", channel);
            pairs.push_back ({ "refuse", name, a, b, sr, 20.0, {} });
        }
    add ({ "refuse", "voices_close_behind", close, behind });
    add ({ "refuse", "voices_close_wall", close, wall });
    add ({ "refuse", "voices_close_mid_out_of_range", close, [&] { Signal s (mid.size(), 0.0); for (size_t i = 480; i < s.size(); ++i) s[i] = mid[i - 480]; return s; }(), rate, 20.0 });
    roomPair ("out_of_range/room=array5", rooms["array5"], [] (double) { return 0.035; }, 20.0, 20.0);
    if (! pairs.empty() && pairs.back().name == "out_of_range/room=array5")
        pairs.back().group = "refuse";
    if (test::room::readFailed())
        return 2;

    const std::string module = analysisModuleSource() + traceAppendix + rules;

    bool ok = true;
    int mustAccept = 0, acceptedCount = 0, withinAims = 0;
    double largestShare = 0.0;
    std::vector<std::tuple<bool, std::vector<Window>, double>> reached;
    std::vector<std::string> summedLines, straightLines;
    std::printf ("%-52s %-6s %6s %-17s %4s %5s %6s %6s %6s %6s %5s %5s %8s %8s %8s %6s %6s %7s %5s\n", "pair", "must", "conf", "verdict", "win",
                 "agree", "prom", "ratio", "spread", "mod_dB", "pool", "pz", "med_us", "p95_us", "worst1s", "comb0", "comb1", "check%", "rep%");
    for (const auto& pair : pairs)
    {
        const auto o = run (module, pair);
        std::vector<double> prominences, spreads, ratios;
        for (const auto& w : o.windows)
        {
            prominences.push_back (w.prominence);
            ratios.push_back (w.height / std::max (1e-9, w.height - w.prominence));
            spreads.push_back (w.spread);
        }
        // The second test's share of a run below the gate: its own processor time over the rest
        // of the run (probe, tracking, and for an accepted pair rendering and measuring).
        double share = -1.0;
        if (o.confidence < 65.0 && o.checkSeconds > 0.0)
            share = 100.0 * o.checkSeconds / std::max (1e-9, o.seconds - o.checkSeconds);
        const char* verdict = o.accepted ? o.acceptedBy.toRawUTF8() : "refused";
        std::printf ("%-52s %-6s %6.1f %-17s %4zu %5.2f %6.3f %6.2f %6.3f %6.1f %5s %5s %8s %8s %8s %6s %6s %7s %5s\n", pair.name.c_str(), pair.group.c_str(),
                     o.confidence, verdict, o.windows.size(), (double) o.agreeing / (double) std::max<size_t> (1, o.windows.size()), percentile (prominences, 0.5), percentile (ratios, 0.5), percentile (spreads, 0.5), o.modulation,
                     o.pooled >= 0.0 ? juce::String (o.pooled, 2).toRawUTF8() : "-",
                     o.pooled >= 0.0 ? juce::String (o.pooledZ, 1).toRawUTF8() : "-",
                     o.hasTruth ? juce::String (o.median, 1).toRawUTF8() : "-",
                     o.hasTruth ? juce::String (o.p95, 1).toRawUTF8() : "-",
                     o.hasTruth ? juce::String (o.worstSecond, 1).toRawUTF8() : "-",
                     o.accepted ? juce::String (o.combBefore, 1).toRawUTF8() : "-",
                     o.accepted ? juce::String (o.combAfter, 1).toRawUTF8() : "-",
                     share >= 0.0 ? juce::String (share, 1).toRawUTF8() : "-",
                     o.accepted && o.acceptedBy.startsWith ("whitened") ? juce::String (juce::roundToInt (100.0 * o.repaired)).toRawUTF8() : "-");
        if (! o.accepted && o.confidence < 0.0)
            std::printf ("    (%s)\n", o.error.fromLastOccurrenceOf ("]:", false, false).toRawUTF8());
        if (showWindows)
            std::printf ("    polarity used %d\n", o.sign);
        if (showWindows)
            for (const auto& look : o.looks)
            {
                const double t = look.upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
                std::printf ("    look t n lag1 v1 lag2 v2 lag3 v3 evidence curve0 curve1: %s truth %.2f%s\n", look.toRawUTF8(),
                             pair.truth ? pair.truth (t) * rate : 0.0,
                             pair.truthOther ? juce::String::formatted (" (other sign %.2f)", pair.truthOther (t) * rate).toRawUTF8() : "");
            }
        if (showWindows)
            for (const auto& w : o.windows)
                std::printf ("    window height %.3f prominence %.3f ratio %.2f error %.2f samples spread %.3f\n", w.height, w.prominence,
                             w.height / std::max (1e-9, w.height - w.prominence), w.error, w.spread);
        std::fflush (stdout);

        if (pair.name.find ("/static/") != std::string::npos && ! o.summed.empty() && pair.truth)
        {
            const double middle = 0.5 * (double) pair.primary.size() / pair.sampleRate;
            summedLines.push_back (summedLine (pair.name, o.summed, pair.directSign, pair.truth (middle) * rate));
            if (pair.truthOther)
                summedLines.push_back (summedLine (pair.name + " (other sign)", o.summed, -pair.directSign, pair.truthOther (middle) * rate));
        }
        if (o.lines.isNotEmpty())
        {
            juce::StringArray tokens;
            tokens.addTokens (o.lines, " ", "");
            const double middle = tokens[0].getDoubleValue();
            juce::String line = juce::String::formatted ("  %-52s %-6s", pair.name.c_str(), pair.group.c_str());
            if (pair.truth)
                line << juce::String::formatted ("  truth %7.2f %5.1f", pair.truth (middle) * rate,
                                                 (pair.truth (middle + 0.5) - pair.truth (middle - 0.5)) * rate);
            else
                line << "  truth       -     -";
            line << (pair.truthOther ? juce::String::formatted (" other %7.2f", pair.truthOther (middle) * rate) : juce::String ("              "));
            for (int i = 1; i + 3 < tokens.size(); i += 4)
                line << juce::String::formatted ("  | %5.2f %5d %5.1f %+d", tokens[i].getDoubleValue(), tokens[i + 1].getIntValue(),
                                                 tokens[i + 2].getDoubleValue(), tokens[i + 3].getIntValue());
            straightLines.push_back (line.toStdString());
        }
        if (! o.windows.empty())
            reached.push_back ({ pair.group == "accept", o.windows, o.modulation });
        largestShare = std::max (largestShare, share);
        if (pair.group == "accept")
        {
            const bool aims = ! o.hasTruth || pair.measuredTruth || (o.median <= 25.0 && o.p95 <= 150.0);
            ++mustAccept;
            acceptedCount += o.accepted ? 1 : 0;
            withinAims += o.accepted && aims ? 1 : 0;
            if (! o.accepted || ! aims)
                ok = false;
        }
        else if (o.accepted)
            ok = false;
    }
    // The evidence for the thresholds: over the pairs that reached the second test, how many
    // must-accept pairs each pair of thresholds would accept and how many must-refuse pairs it
    // would let through (window: agrees within 2 samples and prominence >= p; pair: at least 5
    // windows, a fraction >= f of them such, median prominence >= p, level modulation >= 6 dB).
    std::printf ("\nsweep over the pairs that reached the second test (%zu must accept, %zu must refuse):\n",
                 (size_t) std::count_if (reached.begin(), reached.end(), [] (auto& r) { return std::get<0> (r); }),
                 (size_t) std::count_if (reached.begin(), reached.end(), [] (auto& r) { return ! std::get<0> (r); }));
    std::printf ("%10s", "p \\ f");
    const double fractions[] = { 0.3, 0.4, 0.5, 0.6, 0.7, 0.8 };
    for (double f : fractions)
        std::printf ("  %9.1f", f);
    std::printf ("\n");
    for (double p : { 0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.10, 0.12, 0.15 })
    {
        std::printf ("%10.2f", p);
        for (double f : fractions)
        {
            int accepted = 0, falselyAccepted = 0;
            for (const auto& [mustAccept, windows, modulation] : reached)
            {
                int good = 0;
                std::vector<double> prominences;
                for (const auto& w : windows)
                {
                    prominences.push_back (w.prominence);
                    if (w.error <= 2.0 && w.prominence >= p)
                        ++good;
                }
                const bool pass = windows.size() >= 5 && good >= f * (double) windows.size() && percentile (prominences, 0.5) >= p
                               && modulation >= 6.0;
                if (pass && mustAccept)
                    ++accepted;
                if (pass && ! mustAccept)
                    ++falselyAccepted;
            }
            std::printf ("  %4d/%-4d", accepted, falselyAccepted);
        }
        std::printf ("\n");
    }

    std::printf ("\nmust accept: %d, accepted %d (%.0f %%), accepted within the aims %d; largest check%% %.1f\n", mustAccept, acceptedCount,
                 100.0 * acceptedCount / std::max (1, mustAccept), withinAims, largestShare);
    std::printf ("\ndirect sound of each whole room (moving/ pairs): sign, delay in samples at 16 kHz, the other sign's peak and its height\n");
    for (const auto& file : roomFiles)
        if (rawRooms.count (file.name) != 0)
        {
            const auto& r = rawRooms[file.name];
            std::printf ("  %-12s %+d %7.2f   other %7.2f  %.2f%s\n", file.name, r.sign, r.delay * rate, r.otherDelay * rate, r.otherHeight,
                         r.otherHeight >= 0.5 ? "  (both signs)" : "");
        }
    std::printf ("\nstill talkers, every window's whitened curve summed over the whole take: the direct sound's height over the floor\n"
                 "(deviations), its rank among the peaks, and the best peak (lag in samples, height)\n");
    for (const auto& line : summedLines)
        std::printf ("%s\n", line.c_str());
    if (! straightLines.empty())
    {
        std::printf ("\nevery window's whitened curve summed along every straight line: the truth at the middle of the windows\n"
                     "(lag in samples, slope in samples/s; the other lobe's lag), then the best four lines at lags more than\n"
                     "3 samples apart (height over the floor in deviations, lag, slope, sign)\n");
        for (const auto& line : straightLines)
            std::printf ("%s\n", line.c_str());
    }
    std::printf ("rooms/verdict/build=%s: %s\n", buildType, ok ? "pass" : "FAIL");
    return ok ? 0 : 1;
}

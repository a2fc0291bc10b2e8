#include "AnalysisRateConversion.h"
#include "ClipWindow.h"
#include "SincKernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

namespace crv
{

namespace
{
    constexpr double pi = juce::MathConstants<double>::pi;

    bool covers (const Clip& clip, double timelineSeconds)
    {
        return clip.position <= timelineSeconds
            && timelineSeconds < clip.position + clip.numFrames() / clip.sampleRate;
    }

    /** The low-pass kernel of one read position: 2R weights (window times sinc) and their sum.
        The cosines and sines advance by rotation from tap to tap, which keeps the conversion of
        long clips fast; the rounding this adds stays near machine precision. */
    struct LowpassKernel
    {
        std::vector<double> weights;
        double norm = 0.0;
        int firstTap = 0;

        // The cutoff is a fraction of the input's Nyquist frequency, a little below the output's.
        // At ratio 0.5 and position 100.25 the radius is 32, so 64 taps run from sample 69 to 132,
        // at distances -31.25 to 31.75, inside the window's zeros at -32 and 32.
        void build (double position, double ratio)
        {
            const double cutoff = 0.94 * ratio;
            const int radius = (int) std::ceil (16.0 / ratio);
            const double base = std::floor (position);
            firstTap = (int) base - radius + 1;
            weights.resize ((size_t) (2 * radius));

            const double x0 = (double) firstTap - position;
            const double windowStep = pi / radius;
            const double sincStep = pi * cutoff;
            double wc = std::cos (x0 * windowStep), ws = std::sin (x0 * windowStep);
            double sc = std::cos (x0 * sincStep), ss = std::sin (x0 * sincStep);
            const double wStepC = std::cos (windowStep), wStepS = std::sin (windowStep);
            const double sStepC = std::cos (sincStep), sStepS = std::sin (sincStep);

            norm = 0.0;
            for (int j = 0; j < 2 * radius; ++j)
            {
                const double x = x0 + j;
                const double window = 0.42 + 0.5 * wc + 0.08 * (2.0 * wc * wc - 1.0);
                // At distance zero the sinc is 0/0, and its limit is the cutoff.
                const double h = std::abs (x) < 1e-12 ? cutoff : ss / (pi * x);
                weights[(size_t) j] = h * window;
                norm += h * window;

                // Both updates need the old cosine and sine, so the new cosine waits in a
                // temporary until the sine is done.
                const double nextWc = wc * wStepC - ws * wStepS;
                ws = ws * wStepC + wc * wStepS;
                wc = nextWc;
                const double nextSc = sc * sStepC - ss * sStepS;
                ss = ss * sStepC + sc * sStepS;
                sc = nextSc;
            }
        }

        double apply (const juce::AudioBuffer<float>& audio, int channel) const
        {
            return applyFrom (firstTap, audio, channel);
        }

        // Taps outside the clip count as silence, yet the sum is still divided by the full norm,
        // so the signal fades at the clip's ends while a constant inside keeps its level. The
        // channel must exist.
        double applyFrom (int first, const juce::AudioBuffer<float>& audio, int channel) const
        {
            const int length = audio.getNumSamples();
            const float* samples = audio.getReadPointer (channel);
            const int taps = (int) weights.size();
            double value = 0.0;

            if (first >= 0 && first + taps <= length)
            {
                for (int j = 0; j < taps; ++j)
                    value += weights[(size_t) j] * samples[first + j];
            }
            else
            {
                for (int j = std::max (0, -first); j < taps && first + j < length; ++j)
                    value += weights[(size_t) j] * samples[first + j];
            }

            return value / std::max (norm, 1e-20);
        }

        /** applyFrom on the clip's samples, through the window. */
        double applyThrough (int first, ClipWindow& window, int channel) const
        {
            const int last = first + (int) weights.size() - 1;
            if (last < 0 || first >= window.numFrames())
                return 0.0 / std::max (norm, 1e-20);

            int offset = 0;
            const auto& audio = window.cover (first, last, offset);
            return applyFrom (first - offset, audio, channel);
        }
    };

    /** Low-pass kernels of one ratio, kept per fractional read position. Rational rate ratios
        visit only a few fractions (one for 48 kHz, 640 for 44.1 kHz), so most reads reuse a kernel.
        Fractions are matched to 2^-30 of a sample, far below anything audible or measurable. */
    class KernelCache
    {
    public:
        explicit KernelCache (double ratioToUse) : ratio (ratioToUse) {}

        /** The kernel for a read at position, and through firstTap where it starts. */
        const LowpassKernel& at (double position, int& firstTap)
        {
            const double base = std::floor (position);
            const auto key = (int64_t) std::llround ((position - base) * fractionSteps);
            // Most reads repeat the last fraction (every read at a whole ratio such as 48 kHz).
            if (last != nullptr && key == lastKey)
            {
                firstTap = last->firstTap + (int) base;
                return *last;
            }
            auto found = kernels.find (key);

            if (found == kernels.end())
            {
                if (kernels.size() >= maximumKernels)
                {
                    scratch.build (position, ratio);
                    firstTap = scratch.firstTap;
                    return scratch;
                }

                LowpassKernel kernel;
                kernel.build (base + (double) key / fractionSteps, ratio);
                kernel.firstTap -= (int) base;   // stored relative to the read's base sample
                found = kernels.emplace (key, std::move (kernel)).first;
            }

            firstTap = found->second.firstTap + (int) base;
            last = &found->second;   // the map's elements keep their places as it grows
            lastKey = key;
            return found->second;
        }

        /** True for the kernel at() gives once the cache is full: the next read replaces it. */
        bool isTransient (const LowpassKernel& kernel) const noexcept { return &kernel == &scratch; }

        const double ratio;

    private:
        static constexpr double fractionSteps = 1073741824.0;   // 2^30
        static constexpr size_t maximumKernels = 4096;
        std::unordered_map<int64_t, LowpassKernel> kernels;
        LowpassKernel scratch;
        const LowpassKernel* last = nullptr;
        int64_t lastKey = 0;
    };

    /** Channel mean of a clip at a sample position, converted with the cache's ratio. */
    double clipMeanAt (ClipWindow& clip, double position, KernelCache& cache)
    {
        const int channels = clip.numChannels();
        if (channels == 0)
            return 0.0;

        double sum = 0.0;

        if (cache.ratio >= 0.999)
        {
            for (int ch = 0; ch < channels; ++ch)
                sum += sincReadAt (clip, ch, position);
        }
        else
        {
            int firstTap = 0;
            const auto& kernel = cache.at (position, firstTap);
            for (int ch = 0; ch < channels; ++ch)
                sum += kernel.applyThrough (firstTap, clip, ch);
        }

        return sum / channels;
    }

    /** One low-pass read of a clip's channel mean: its kernel and where it starts, or its value
        when the kernel could not be kept until the read is made. */
    struct PendingRead
    {
        ClipWindow* window = nullptr;
        const LowpassKernel* kernel = nullptr;
        int firstTap = 0;
        double value = 0.0;
    };

    /** Starts clipMeanAt's low-pass read at position; the cache is visited now, in the order of
        the reads, as the kernels it builds depend on which read first needs them. */
    PendingRead startMeanAt (ClipWindow& clip, double position, KernelCache& cache)
    {
        PendingRead read;
        read.window = &clip;
        if (clip.numChannels() == 0)
            return read;
        if (cache.ratio >= 0.999)
        {
            read.value = clipMeanAt (clip, position, cache);
            return read;
        }

        const auto& kernel = cache.at (position, read.firstTap);
        if (! cache.isTransient (kernel))
        {
            read.kernel = &kernel;
            return read;
        }

        double sum = 0.0;
        for (int ch = 0; ch < clip.numChannels(); ++ch)
            sum += kernel.applyThrough (read.firstTap, clip, ch);
        read.value = sum / clip.numChannels();
        return read;
    }

    /** Finishes four reads of one window begun by startMeanAt, each the very value clipMeanAt
        gives: where their taps lie inside one block, the four sums run side by side (each in its
        own order, so none waits on another); otherwise one by one. */
    void finishMeans (PendingRead* reads)
    {
        constexpr int lanes = 4;
        ClipWindow& window = *reads[0].window;
        const int channels = window.numChannels();
        bool together = channels > 0;
        int lo = 0, hi = 0;
        for (int l = 0; l < lanes && together; ++l)
        {
            together = reads[l].kernel != nullptr && reads[l].window == &window
                    && reads[l].kernel->weights.size() == reads[0].kernel->weights.size();
            if (! together)
                break;
            const int first = reads[l].firstTap, last = first + (int) reads[l].kernel->weights.size() - 1;
            lo = l == 0 ? first : std::min (lo, first);
            hi = l == 0 ? last : std::max (hi, last);
        }
        together = together && lo >= 0 && hi < window.numFrames() && hi - lo < 4096;

        if (! together)
        {
            for (int l = 0; l < lanes; ++l)
            {
                auto& read = reads[l];
                if (read.kernel == nullptr)
                    continue;
                double sum = 0.0;
                for (int ch = 0; ch < read.window->numChannels(); ++ch)
                    sum += read.kernel->applyThrough (read.firstTap, *read.window, ch);
                read.value = sum / read.window->numChannels();
            }
            return;
        }

        int offset = 0;
        const auto& audio = window.cover (lo, hi, offset);
        const int taps = (int) reads[0].kernel->weights.size();
        const double* w0 = reads[0].kernel->weights.data();
        const double* w1 = reads[1].kernel->weights.data();
        const double* w2 = reads[2].kernel->weights.data();
        const double* w3 = reads[3].kernel->weights.data();
        double sums[lanes] = { 0.0, 0.0, 0.0, 0.0 };

        for (int ch = 0; ch < channels; ++ch)
        {
            const float* samples = audio.getReadPointer (ch);
            const float* x0 = samples + (reads[0].firstTap - offset);
            const float* x1 = samples + (reads[1].firstTap - offset);
            const float* x2 = samples + (reads[2].firstTap - offset);
            const float* x3 = samples + (reads[3].firstTap - offset);
            double v0 = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
            for (int j = 0; j < taps; ++j)
            {
                v0 += w0[j] * x0[j];
                v1 += w1[j] * x1[j];
                v2 += w2[j] * x2[j];
                v3 += w3[j] * x3[j];
            }
            sums[0] += v0 / std::max (reads[0].kernel->norm, 1e-20);
            sums[1] += v1 / std::max (reads[1].kernel->norm, 1e-20);
            sums[2] += v2 / std::max (reads[2].kernel->norm, 1e-20);
            sums[3] += v3 / std::max (reads[3].kernel->norm, 1e-20);
        }

        for (int l = 0; l < lanes; ++l)
            reads[l].value = sums[l] / channels;
    }

    // Ratios are compared exactly, so clips of the same rate share a cache. The caches are held by
    // pointer because the caller keeps a reference to one while later calls grow the vector.
    KernelCache& cacheFor (std::vector<std::unique_ptr<KernelCache>>& caches, double ratio)
    {
        for (auto& cache : caches)
            if (cache->ratio == ratio)
                return *cache;

        caches.push_back (std::make_unique<KernelCache> (ratio));
        return *caches.back();
    }
}

double lowpassRead (const Clip& clip, int channel, double position, double ratio)
{
    if (ratio >= 0.999)
        return sincRead (clip.audio, channel, position);

    // The kernel does not check the channel before it reads the samples.
    if (channel < 0 || channel >= clip.audio.getNumChannels())
        return 0.0;

    LowpassKernel kernel;
    kernel.build (position, ratio);
    return kernel.apply (clip.audio, channel);
}

double primaryMixdownAt (const std::vector<ClipPtr>& primaries, std::vector<ClipWindow>& windows,
                         double timelineSeconds)
{
    double sum = 0.0;

    for (size_t p = 0; p < primaries.size(); ++p)
    {
        const auto& primary = primaries[p];
        if (primary == nullptr || ! covers (*primary, timelineSeconds))
            continue;

        const int channels = primary->numChannels();
        if (channels == 0)
            continue;

        const double position = (timelineSeconds - primary->position) * primary->sampleRate;
        double mean = 0.0;
        for (int ch = 0; ch < channels; ++ch)
            mean += sincReadAt (windows[p], ch, position);

        sum += mean / channels;
    }

    return sum;
}

void primaryMixdownRun (const std::vector<ClipPtr>& primaries, std::vector<ClipWindow>& windows,
                        const double* instants, double* values, int count)
{
    constexpr int chunk = 64;
    double t[chunk], positions[chunk], reads[chunk], means[chunk];
    bool covered[chunk];

    for (int from = 0; from < count; from += chunk)
    {
        const int n = std::min (chunk, count - from);
        std::copy (instants + from, instants + from + n, t);   // values may be the instants
        double* sums = values + from;
        std::fill (sums, sums + n, 0.0);
        for (size_t p = 0; p < primaries.size(); ++p)
        {
            const auto& primary = primaries[p];
            if (primary == nullptr || primary->numChannels() == 0)
                continue;
            const int channels = primary->numChannels();
            for (int c = 0; c < n; ++c)
            {
                // an instant the primary does not cover is not read at all
                covered[c] = covers (*primary, t[c]);
                positions[c] = covered[c] ? (t[c] - primary->position) * primary->sampleRate
                                          : std::numeric_limits<double>::quiet_NaN();
                means[c] = 0.0;
            }
            for (int ch = 0; ch < channels; ++ch)
            {
                sincReadRun (windows[p], ch, positions, reads, n);
                for (int c = 0; c < n; ++c)
                    means[c] += reads[c];
            }
            for (int c = 0; c < n; ++c)
                if (covered[c])
                    sums[c] += means[c] / channels;
        }
    }
}

namespace
{
    /** Converts k = 0 .. size - 1 of the target's channel mean into targetOut and of the primary
        mixdown into primaryOut, each when given. Both together are the one loop of old; either
        alone gives the same values when primaryStandsAlone. False when cancelled. */
    bool convert (AnalysisContext& context, size_t n, AnalysisSignal* targetOut, AnalysisSignal* primaryOut)
    {
        const Clip& target = *context.target;
        const double rate = context.analysisRate;
        if (targetOut != nullptr)
            targetOut->reserve (n);
        if (primaryOut != nullptr)
            primaryOut->reserve (n);

        std::vector<std::unique_ptr<KernelCache>> caches;
        auto& targetCache = cacheFor (caches, rate / target.sampleRate);

        // Four outputs at a time, their kernels taken in the order of the one-by-one loop below.
        constexpr size_t lanes = 4;
        const size_t primaries = primaryOut != nullptr ? context.primaries.size() : 0;
        std::vector<PendingRead> primaryReads (primaries * lanes);
        std::vector<char> primaryCovers (primaries * lanes);
        PendingRead targetReads[lanes];
        size_t k = 0;
        for (; k + lanes <= n; k += lanes)
        {
            if (k % 4096 == 0 && context.cancel.load())
                return false;

            for (size_t l = 0; l < lanes; ++l)
            {
                const double t = (double) (k + l) / rate;
                const double timeline = t + target.position;
                if (targetOut != nullptr)
                    targetReads[l] = startMeanAt (context.targetReads, t * target.sampleRate, targetCache);
                for (size_t p = 0; p < primaries; ++p)
                {
                    const auto& clip = context.primaries[p];
                    auto& read = primaryReads[p * lanes + l];
                    primaryCovers[p * lanes + l] = clip != nullptr && covers (*clip, timeline);
                    read = primaryCovers[p * lanes + l]
                         ? startMeanAt (context.primaryWindows[p], (timeline - clip->position) * clip->sampleRate,
                                        cacheFor (caches, rate / clip->sampleRate))
                         : PendingRead { &context.primaryWindows[p] };
                }
            }

            if (targetOut != nullptr)
            {
                finishMeans (targetReads);
                for (size_t l = 0; l < lanes; ++l)
                    targetOut->push (targetReads[l].value);
            }
            if (primaryOut == nullptr)
                continue;
            for (size_t p = 0; p < primaries; ++p)
                finishMeans (&primaryReads[p * lanes]);
            for (size_t l = 0; l < lanes; ++l)
            {
                double primary = 0.0;
                for (size_t p = 0; p < primaries; ++p)
                    if (primaryCovers[p * lanes + l])
                        primary += primaryReads[p * lanes + l].value;
                primaryOut->push (primary);
            }
        }

        for (; k < n; ++k)
        {
            if (k % 4096 == 0 && context.cancel.load())
                return false;

            const double t = (double) k / rate;
            const double timeline = t + target.position;

            if (targetOut != nullptr)
                targetOut->push (clipMeanAt (context.targetReads, t * target.sampleRate, targetCache));

            if (primaryOut == nullptr)
                continue;
            double primary = 0.0;
            for (size_t p = 0; p < context.primaries.size(); ++p)
                if (const auto& clip = context.primaries[p]; clip != nullptr && covers (*clip, timeline))
                    primary += clipMeanAt (context.primaryWindows[p], (timeline - clip->position) * clip->sampleRate,
                                           cacheFor (caches, rate / clip->sampleRate));
            primaryOut->push (primary);
        }

        if (targetOut != nullptr)
            targetOut->finish();
        if (primaryOut != nullptr)
            primaryOut->finish();
        return true;
    }

    AnalysisSignal newSignal (const AnalysisContext& context)
    {
        auto store = context.signalStores ? context.signalStores() : nullptr;
        return store != nullptr ? AnalysisSignal (std::move (store)) : AnalysisSignal();
    }

    /** True when the primary mixdown converted without the target is the one converted with it:
        a kernel is built from the first read of its fraction, and the target's reads come first
        where both share kernels (one rate), so each primary must then read where the target
        reads (both from the timeline's start); at another rate none are shared. */
    bool primaryStandsAlone (const AnalysisContext& context)
    {
        const Clip& target = *context.target;
        for (const auto& primary : context.primaries)
            if (primary != nullptr && primary->sampleRate == target.sampleRate
                && ! (primary->position == 0.0 && target.position == 0.0))
                return false;
        return true;
    }
}

bool convertToAnalysisRate (AnalysisContext& context)
{
    const Clip& target = *context.target;
    context.analysisRate = std::min (target.sampleRate, maximumAnalysisRate);
    const double rate = context.analysisRate;
    const auto n = (size_t) std::ceil (rate * target.numFrames() / target.sampleRate);

    context.primarySignalReads = {};
    context.targetSignalReads = {};
    context.targetSignal = newSignal (context);
    context.sharedPrimary = nullptr;

    if (context.share == nullptr || ! primaryStandsAlone (context))
    {
        context.primarySignal = newSignal (context);
        return convert (context, n, &context.targetSignal, &context.primarySignal);
    }

    context.primarySignal = {};
    if (! convert (context, n, &context.targetSignal, nullptr))
        return false;

    PrimarySignalShare::Key key { {}, rate, target.position, n };
    for (const auto& primary : context.primaries)
        key.primaries.push_back (primary.get());
    context.sharedPrimary = context.share->get (key, [&context, n]() -> PrimarySignalShare::Signal
    {
        auto signal = std::make_shared<AnalysisSignal> (newSignal (context));
        if (! convert (context, n, nullptr, signal.get()))
            return nullptr;
        return signal;
    });
    return context.sharedPrimary != nullptr;
}

} // namespace crv

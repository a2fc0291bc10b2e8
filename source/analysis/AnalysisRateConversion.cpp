#include "AnalysisRateConversion.h"
#include "SincKernel.h"

#include <cmath>

namespace crv
{

namespace
{
    constexpr double pi = juce::MathConstants<double>::pi;

    bool covers (const Clip& clip, double timelineSeconds)
    {
        return clip.position <= timelineSeconds
            && timelineSeconds < clip.position + clip.audio.getNumSamples() / clip.sampleRate;
    }

    /** The low-pass kernel of one read position: 2R weights (window times sinc) and their sum.
        The cosines and sines advance by rotation from tap to tap, which keeps the conversion of
        long clips fast; the rounding this adds stays near machine precision. */
    struct LowpassKernel
    {
        std::vector<double> weights;
        double norm = 0.0;
        int firstTap = 0;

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
                const double h = std::abs (x) < 1e-12 ? cutoff : ss / (pi * x);
                weights[(size_t) j] = h * window;
                norm += h * window;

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
            const int length = audio.getNumSamples();
            const float* samples = audio.getReadPointer (channel);
            double value = 0.0;

            for (size_t j = 0; j < weights.size(); ++j)
            {
                const int index = firstTap + (int) j;
                if (index >= 0 && index < length)
                    value += weights[j] * samples[index];
            }

            return value / std::max (norm, 1e-20);
        }
    };

    /** Channel mean of a clip at a sample position, converted with the given ratio. */
    double clipMeanAt (const Clip& clip, double position, double ratio, LowpassKernel& kernel)
    {
        const int channels = clip.audio.getNumChannels();
        if (channels == 0)
            return 0.0;

        double sum = 0.0;

        if (ratio >= 0.999)
        {
            for (int ch = 0; ch < channels; ++ch)
                sum += sincRead (clip.audio, ch, position);
        }
        else
        {
            kernel.build (position, ratio);
            for (int ch = 0; ch < channels; ++ch)
                sum += kernel.apply (clip.audio, ch);
        }

        return sum / channels;
    }
}

double lowpassRead (const Clip& clip, int channel, double position, double ratio)
{
    if (ratio >= 0.999)
        return sincRead (clip.audio, channel, position);

    if (channel < 0 || channel >= clip.audio.getNumChannels())
        return 0.0;

    LowpassKernel kernel;
    kernel.build (position, ratio);
    return kernel.apply (clip.audio, channel);
}

double primaryMixdownAt (const std::vector<ClipPtr>& primaries, double timelineSeconds)
{
    double sum = 0.0;

    for (const auto& primary : primaries)
    {
        if (primary == nullptr || ! covers (*primary, timelineSeconds))
            continue;

        const int channels = primary->audio.getNumChannels();
        if (channels == 0)
            continue;

        const double position = (timelineSeconds - primary->position) * primary->sampleRate;
        double mean = 0.0;
        for (int ch = 0; ch < channels; ++ch)
            mean += sincRead (primary->audio, ch, position);

        sum += mean / channels;
    }

    return sum;
}

bool convertToAnalysisRate (AnalysisContext& context)
{
    const Clip& target = *context.target;
    context.analysisRate = std::min (target.sampleRate, maximumAnalysisRate);
    const double rate = context.analysisRate;
    const auto n = (size_t) std::ceil (rate * target.audio.getNumSamples() / target.sampleRate);

    context.primarySignal.assign (n, 0.0);
    context.targetSignal.assign (n, 0.0);

    LowpassKernel kernel;
    const double targetRatio = rate / target.sampleRate;

    for (size_t k = 0; k < n; ++k)
    {
        if (k % 4096 == 0 && context.cancel.load())
            return false;

        const double t = (double) k / rate;
        const double timeline = t + target.position;

        context.targetSignal[k] = clipMeanAt (target, t * target.sampleRate, targetRatio, kernel);

        double primary = 0.0;
        for (const auto& clip : context.primaries)
            if (clip != nullptr && covers (*clip, timeline))
                primary += clipMeanAt (*clip, (timeline - clip->position) * clip->sampleRate,
                                       rate / clip->sampleRate, kernel);

        context.primarySignal[k] = primary;
    }

    return true;
}

} // namespace crv

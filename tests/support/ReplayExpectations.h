#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace crv::test
{

/** A signal by channel and timeline sample. */
using TimelineSignal = std::function<double (int channel, juce::int64 index)>;

/** The samples of a host timeline buffer; a mono buffer feeds every channel, and time outside
    it is silence. */
inline TimelineSignal timelineOf (const juce::AudioBuffer<float>& timeline)
{
    return [&timeline] (int channel, juce::int64 index)
    {
        if (index < 0 || index >= timeline.getNumSamples() || timeline.getNumChannels() == 0)
            return 0.0;
        return (double) timeline.getSample (std::min (channel, timeline.getNumChannels() - 1), (int) index);
    };
}

/** The output of a played range starting at timeline sample first, against the input (exactly)
    outside the corrected stretch [begin, end) and against corrected within tolerance inside it,
    except within margin samples of its edges. */
inline ::testing::AssertionResult playsCorrectedStretch (const juce::AudioBuffer<float>& output, juce::int64 first,
                                                         juce::int64 begin, juce::int64 end, const TimelineSignal& input,
                                                         const TimelineSignal& corrected, double tolerance = 1e-6,
                                                         int margin = 0)
{
    for (int ch = 0; ch < output.getNumChannels(); ++ch)
        for (int i = 0; i < output.getNumSamples(); ++i)
        {
            const auto index = first + i;
            const float actual = output.getSample (ch, i);

            if (index < begin || index >= end)
            {
                const auto expected = (float) input (ch, index);
                if (actual != expected)
                    return ::testing::AssertionFailure() << "outside the stretch, channel " << ch << " timeline sample "
                                                         << index << ": " << actual << " instead of the input " << expected;
            }
            else if (index >= begin + margin && index < end - margin)
            {
                const double expected = corrected (ch, index);
                if (std::abs (actual - expected) > tolerance)
                    return ::testing::AssertionFailure() << "inside the stretch, channel " << ch << " timeline sample "
                                                         << index << ": " << actual << " instead of " << expected;
            }
        }
    return ::testing::AssertionSuccess();
}

/** The output of a played range is the input throughout. */
inline ::testing::AssertionResult passesInput (const juce::AudioBuffer<float>& output, juce::int64 first,
                                               const TimelineSignal& input)
{
    return playsCorrectedStretch (output, first, first - 1, first - 1, input, {});
}

/** Corrected audio that starts at timeline sample begin, one sample per timeline sample; a
    channel it lacks repeats its last one. */
inline TimelineSignal correctionOf (const juce::AudioBuffer<float>& rendered, juce::int64 begin)
{
    return [&rendered, begin] (int channel, juce::int64 index)
    {
        return (double) rendered.getSample (std::min (channel, rendered.getNumChannels() - 1), (int) (index - begin));
    };
}

} // namespace crv::test

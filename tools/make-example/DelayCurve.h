#pragma once

#include <cmath>

namespace crv::example
{

/** The example's truth: how much later the boom hears the dialogue than the lavalier. The boom
    operator drifts slowly towards and away from the talkers. */
constexpr double meanDelay = 0.0025;    // seconds
constexpr double delaySwing = 0.0009;   // seconds either side of the mean
constexpr double swingPeriod = 6.0;     // seconds

/** The true delay in seconds at time t seconds into the recording. */
inline double trueDelay (double t)
{
    constexpr double pi = 3.14159265358979323846;
    return meanDelay + delaySwing * std::sin (2.0 * pi * t / swingPeriod + 0.3);
}

/** The boom's cable is wired the other way round. */
constexpr int truePolarity = -1;

} // namespace crv::example

#pragma once

namespace crv
{

struct AnalysisSettings
{
    double range = 20.0;   // search range in ms: 10, 20, 50 or 100
    bool phase = false;    // "Time + phase" when true, "Dynamic time" otherwise
    int polarity = 0;      // 0 Auto, 1 Retain, -1 Invert
};

} // namespace crv

#include "ReaperHost.h"

namespace crv
{

void ReaperHost::bind (Steinberg::FUnknown*) {}

std::vector<CapturedItem> ReaperHost::captureSelectedItems() { return {}; }
void ReaperHost::locate (double, const CapturedItem*, bool) {}
void ReaperHost::togglePlayback() {}
void ReaperHost::setTimeSelection (double, double) {}
void ReaperHost::buildPendingPeaks() {}

void ReaperHost::applyNativeCorrection (const std::vector<CapturedItem>&, const std::vector<AlignmentResult>&) {}
void ReaperHost::revertNativeCorrection (const std::vector<CapturedItem>&) {}
bool ReaperHost::detectHostUndo (const std::vector<CapturedItem>&) { return false; }
juce::Colour ReaperHost::themeColour (const char*, juce::Colour fallback) const { return fallback; }

} // namespace crv

#pragma once

#include "AlignmentResult.h"
#include "Clip.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace crv
{

/** What every source mode shares and a correction path may use: the clips, the primary, the
    results and the state of the correction, and the status line. The Processor is the one
    implementation. Called with the session lock held, on the message thread unless said
    otherwise. */
class SharedSession
{
public:
    /** The clips of the current capture; a path fills them at capture and clears them when it
        lets its capture go. */
    virtual std::vector<ClipPtr>& capturedClips() noexcept = 0;
    virtual const std::vector<AlignmentResult>& analysisResults() const noexcept = 0;

    /** Makes label the primary; tells the host when that changes the saved state. */
    virtual void choosePrimary (const juce::String& label) = 0;

    /** Applied: committed and saved with the project. Active: the corrected audio plays (an
        applied correction, or an audition). Any thread. */
    virtual bool correctionApplied() const noexcept = 0;
    virtual bool correctionAudible() const noexcept = 0;
    virtual void setCorrectionState (bool applied, bool audible) noexcept = 0;

    /** The only writer of the status line. Any thread. */
    virtual void setStatus (juce::String text) = 0;

    /** The host's last usable sample rate. */
    virtual double hostSampleRate() const noexcept = 0;

protected:
    ~SharedSession() = default;
};

} // namespace crv

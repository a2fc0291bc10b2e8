#pragma once

#include "AlignmentResult.h"
#include "SharedSession.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <vector>

namespace crv
{

/** Where the host's transport stands for one audio block. */
struct BlockTime
{
    bool playing = false;
    bool timed = false;      // seconds is known
    double seconds = 0.0;    // timeline time of the block's first sample
};

/** One source mode's rules and state: how clips are captured, how a correction becomes audible
    (audition), committed (apply) and taken back (revert), what is saved and what survives a host
    state restore, what the audio thread and the timer do, and what must not outlive the
    plug-in. The Processor owns one per mode and hands each command to the path of its current
    source mode; what every mode shares stays behind SharedSession. Called with the session lock held,
    on the message thread unless said otherwise. */
class CorrectionPath
{
public:
    explicit CorrectionPath (SharedSession& sessionToUse) noexcept : session (sessionToUse) {}
    virtual ~CorrectionPath() = default;

    CorrectionPath (const CorrectionPath&) = delete;
    CorrectionPath& operator= (const CorrectionPath&) = delete;

    //==============================================================================
    // Commands
    /** Captures anew into the (cleared) clips. False when the capture goes on in the background. */
    virtual bool capture() = 0;
    /** A capture still recording is told to stop; true when there was one (the command ends there). */
    virtual bool stopCapture() { return false; }
    /** Throws a SessionError when this mode cannot take label as the primary. */
    virtual void checkPrimary (const juce::String& label) const { juce::ignoreUnused (label); }
    /** Switches the uncommitted correction on or off; the Processor records the state after. */
    virtual void audition (bool aligned) = 0;
    /** Commits the correction; returns the status line. */
    virtual juce::String apply() = 0;
    /** Makes the original audible again; returns the status line. Only called while a correction
        is applied or auditioned. */
    virtual juce::String revert() = 0;
    /** The results are about to be dropped (the inputs of the analysis change). */
    virtual void dropResults() noexcept {}
    /** Lets go of the clips and whatever else the last capture holds. */
    virtual void forgetCapture() noexcept { session.capturedClips().clear(); }

    //==============================================================================
    // Saved state
    /** True when the state saved now carries the corrections (the host replays nothing else). */
    virtual bool savesCorrections() const noexcept { return false; }
    /** Makes room, before a restore changes anything, for playSavedCorrections. May throw. */
    virtual void reserveSavedCorrections() {}
    /** Plays corrections a restored state carries. Any thread; never throws. */
    virtual void playSavedCorrections (std::unique_ptr<std::vector<AlignmentResult>> corrections) noexcept
    {
        juce::ignoreUnused (corrections);
    }

    /** A host state restore arrives. Any thread; must neither throw nor reach the host. True when
        the correction this path made stays in the host and the session must stay in charge of it
        (the restore then neither clears the flags nor changes the mode). */
    virtual bool restoreArrives() noexcept { return false; }
    /** The restored state is being adopted: settings, primary and results are already replaced.
        Decides what else of the session goes. Never throws; a failure becomes the status. */
    virtual void adoptRestore() noexcept { forgetCapture(); }

    //==============================================================================
    // Audio thread, timer, end
    /** Audio thread: no lock, no allocation, no waiting. */
    virtual void processBlock (juce::AudioBuffer<float>& buffer, const BlockTime& time) noexcept
    {
        juce::ignoreUnused (buffer, time);
    }
    /** Timer tick of the current path: finishes background work and notices what the host
        changed. A failure it throws becomes the status. */
    virtual void timerTick() {}
    /** Every path, every tick, whichever mode is current: the work that goes on after its mode
        ends (freeing what the audio thread retired once no callback is inside, building peaks).
        Never throws. */
    virtual void backgroundTick (bool audioCallbackInside) noexcept { juce::ignoreUnused (audioCallbackInside); }
    /** The Processor is being destroyed: nothing this path made may outlive it unless committed. */
    virtual void destroy() noexcept {}

protected:
    SharedSession& session;
};

} // namespace crv

#pragma once

#include "SourceMode.h"

#include <juce_core/juce_core.h>

namespace crv
{

class Processor;
struct RevertOutcome;

/** One source mode's rules for a correction: how clips are captured, how a correction becomes
    audible (audition), committed (apply) and taken back (revert), what survives a host state
    restore, and what must not outlive the plug-in. The Processor owns one per mode and hands
    each command to the path of its current source mode; the session's flags stay the
    Processor's. Called with sessionLock held, on the message thread unless said otherwise. */
class CorrectionPath
{
public:
    explicit CorrectionPath (Processor& owner) noexcept : processor (owner) {}
    virtual ~CorrectionPath() = default;

    /** Captures anew into the (cleared) clips. False when the capture goes on in the background. */
    virtual bool capture() = 0;
    /** Switches the uncommitted correction on or off; the Processor sets correctionActive after. */
    virtual void audition (bool aligned) = 0;
    /** Commits the correction; returns the status line. */
    virtual juce::String apply() = 0;
    /** Makes the original audible again; returns the status line. Only called while a correction
        is applied or auditioned. */
    virtual juce::String revert() = 0;

    /** A host state restore arrives. Any thread; must neither throw nor reach the host. True when
        the correction this path made stays in the host and the session must stay in charge of it
        (the restore then neither clears the flags nor changes the mode). */
    virtual bool restoreArrives() noexcept { return false; }
    /** The restored state is being adopted: settings, primary and results are already replaced.
        Decides what else of the session goes. Never throws; a failure becomes the status. */
    virtual void adoptRestore() noexcept;
    /** Timer tick: notices what the host changed by itself. Never throws. */
    virtual void followHost() noexcept {}
    /** The Processor is being destroyed: nothing this path made may outlive it unless committed. */
    virtual void destroy() noexcept {}

protected:
    /** The default adoption: the restored session has no clips. */
    void forgetCapture() noexcept;

    Processor& processor;
};

/** The Reference sidechain: recorded on the audio thread, replayed by the Processor itself. */
class SidechainPath final : public CorrectionPath
{
public:
    using CorrectionPath::CorrectionPath;

    bool capture() override;
    void audition (bool aligned) override;
    juce::String apply() override;
    juce::String revert() override;
};

/** REAPER items: corrected files swapped into the takes of the project. */
class ReaperPath final : public CorrectionPath
{
public:
    using CorrectionPath::CorrectionPath;

    bool capture() override;
    void audition (bool aligned) override;
    juce::String apply() override;
    juce::String revert() override;
    bool restoreArrives() noexcept override;
    void adoptRestore() noexcept override;
    void followHost() noexcept override;
    void destroy() noexcept override;

private:
    void applyToTakes();
    /** Releases the items a revert had to leave corrected and says which they are. */
    juce::String releaseKept (const RevertOutcome& outcome);

    bool held = false;   // a restore arrived while a correction was in the takes
};

/** The ARA document: corrections stored in the modifications the playback renderer plays. */
class AraPath final : public CorrectionPath
{
public:
    using CorrectionPath::CorrectionPath;

    bool capture() override;
    void audition (bool aligned) override;
    juce::String apply() override;
    juce::String revert() override;
    bool restoreArrives() noexcept override;
    void adoptRestore() noexcept override;

private:
    bool previewToSilence = false;   // an audition was audible when a restore arrived
};

} // namespace crv

#pragma once

#include "AraBinding.h"
#include "AraPath.h"
#include "ReaperHost.h"
#include "ReaperPath.h"
#include "ScriptHost.h"
#include "SharedSession.h"
#include "SidechainPath.h"
#include "SourceMode.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace crv
{

/** The plug-in processor and owner of the one alignment session of a plug-in instance.

    Threads: commands, accessors and the timer run on the message thread; the analysis worker
    writes only the status, pendingResults, resultsReady and analysing; the audio thread takes no
    lock and allocates nothing (processBlock); hosts may save and restore state on any thread.
    sessionLock guards the session; statusLock guards the status and is always taken after it.

    What a source mode does is its correction path's (SidechainPath, ReaperPath, AraPath); the
    Processor keeps what every mode shares and hands each command, hook and block to the path of
    the current mode. */
class Processor : public juce::AudioProcessor,
                  public AraExtension,
                  public juce::VST3ClientExtensions,
                  private SharedSession,
                  private juce::Timer
{
public:
    Processor();
    ~Processor() override;

    //==============================================================================
    // Commands, message thread. None throws: a failure becomes the status text.
    void capture (bool araDocument);
    void analyze();
    void apply();
    void revert();
    void audition (bool aligned);
    void setPrimaryTrack (juce::String label);
    void setSettings (AnalysisSettings value);
    void togglePlayback();
    void locate (double seconds, int clipIndex, bool addToSelection);
    void setTimeSelection (double start, double end);

    //==============================================================================
    // Reads for the editor, message thread, without locks.
    const std::vector<ClipPtr>& getClips() const noexcept { return clips; }
    const std::vector<AlignmentResult>& getResults() const noexcept { return results; }
    const AnalysisSettings& getSettings() const noexcept { return settings; }
    const juce::String& getPrimaryTrack() const noexcept { return primaryTrack; }
    SourceMode getSourceMode() const noexcept { return (SourceMode) sourceMode.load(); }
    bool isAnalysing() const noexcept { return analysing.load(); }
    bool isApplied() const noexcept { return applied.load(); }
    bool isCorrectionActive() const noexcept { return correctionActive.load(); }
    ReaperHost& getReaperHost() noexcept { return reaperHost; }
    double getPlayheadSeconds() const noexcept { return playheadSeconds.load(); }
    bool isHostPlaying() const noexcept { return hostPlaying.load(); }
    /** True while an ARA host has bound a document to this instance. */
    bool isDocumentBound() const noexcept { return ara::isDocumentBound (*this); }

    /** A copy of the status line, taken under statusLock. Any thread. */
    juce::String getStatus() const;
    /** The distinct track labels of the clips, in order of first appearance. */
    juce::StringArray getTrackLabels() const;
    /** True while a sidechain capture is published and still recording. */
    bool isCapturing() const noexcept;
    /** While a sidechain capture records: its length so far and the peaks of the track's input
        and of the "Reference" input since the last call (which resets them). */
    using CaptureLevels = crv::CaptureLevels;
    CaptureLevels takeCaptureLevels() noexcept;
    /** The name the host gave this instance's track (VST3 channel context), or empty. */
    const juce::String& getHostTrackName() const noexcept { return hostTrackName; }
    void updateTrackProperties (const TrackProperties& properties) override { hostTrackName = properties.name; }
    /** The only writer of the status line. Any thread; takes statusLock. */
    void setStatus (juce::String text) override;

    //==============================================================================
    // juce::AudioProcessor
    const juce::String getName() const override { return "Corvane"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    bool supportsMPE() const override { return false; }

    /** Makes the plug-in window. The session knows no editor: the program that links one
        registers it, once, before any window opens. */
    using EditorFactory = juce::AudioProcessorEditor* (*) (Processor&);
    static void setEditorFactory (EditorFactory factory) noexcept;

    /** The registered editor's window; none when no editor is registered. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;
    bool canAddBus (bool) const override { return false; }
    bool canRemoveBus (bool) const override { return false; }

    //==============================================================================
    // juce::VST3ClientExtensions
    void setIHostApplication (Steinberg::FUnknown* host) override;
    int32_t queryIAudioProcessor (const Steinberg::TUID iid, void** obj) override;

    /** The plug-in build's own answer to a host's queries for this instance's audio processor
        interface (the VST3 module's bus adapter); without one, the framework's answers. */
    class AudioProcessorInterface
    {
    public:
        virtual ~AudioProcessorInterface() = default;
        /** As a queryInterface: 0 and an object with a reference taken, or -1 when not ours. */
        virtual int32_t query (const Steinberg::TUID iid, void** obj) = 0;
    };

    /** Set once, right after the framework made this instance's component, before the host
        uses it. */
    void setAudioProcessorInterface (std::unique_ptr<AudioProcessorInterface> replacement) noexcept;

    /** The interface ID under which the component answers with this processor itself (no
        reference is taken): how the VST3 module finds the processor of a component it made. */
    static const Steinberg::TUID vst3AccessIid;
   #if JUCE_MAJOR_VERSION >= 8
    juce::VST3ClientExtensions* getVST3ClientExtensions() override { return this; }
   #endif

private:
    friend struct ProcessorTestAccess;
    class AnalysisJob;

    void timerCallback() override;

    // SharedSession: what the paths use.
    std::vector<ClipPtr>& capturedClips() noexcept override { return clips; }
    const std::vector<AlignmentResult>& analysisResults() const noexcept override { return results; }
    void choosePrimary (const juce::String& label) override;
    bool correctionApplied() const noexcept override { return applied.load(); }
    bool correctionAudible() const noexcept override { return correctionActive.load(); }
    void setCorrectionState (bool isApplied, bool isAudible) noexcept override;
    double hostSampleRate() const noexcept override { return sampleRate; }

    void ensureEditable();
    /** The path of a source mode, and of the current one. */
    CorrectionPath& pathFor (SourceMode mode) noexcept;
    CorrectionPath& currentPath() noexcept { return pathFor (getSourceMode()); }
    /** Makes mode the current source mode: the one place the mode changes. */
    void selectMode (SourceMode mode) noexcept;
    void runCommand (const std::function<void()>& body);
    void adoptRestoredState() noexcept;
    void notifyStateChanged();
    /** Shows a failure's text (or a general one for an unknown failure) as the status; when
        even that cannot be done the status keeps its text. Never throws. */
    void reportFailure (const char* text, const char* unknownFailureText) noexcept;

    //==============================================================================
    ReaperHost reaperHost;
    AnalysisSettings settings;
    juce::String primaryTrack;
    std::atomic<int> sourceMode { (int) SourceMode::sidechain };
    std::atomic<double> playheadSeconds { 0.0 };
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> analysing { false };
    std::atomic<bool> cancelRequested { false };
    std::atomic<bool> applied { false };
    std::atomic<bool> correctionActive { false };
    double sampleRate = 48000.0;
    std::vector<ClipPtr> clips;
    std::vector<AlignmentResult> results;
    std::vector<AlignmentResult> pendingResults;
    std::atomic<int> callbacksInFlight { 0 };
    std::thread analysisThread;
    mutable std::mutex statusLock;
    std::recursive_mutex sessionLock;
    juce::String hostTrackName;   // message thread
    juce::String status { "Select microphone items in REAPER, or use ARA / the Reference sidechain." };
    std::atomic<bool> resultsReady { false };
    std::atomic<bool> restoredPending { false };
    AnalysisSettings restoredSettings;
    juce::String restoredPrimary;
    std::vector<AlignmentResult> restoredResults;

    /** How one target is analysed: runAnalysis, unless a test replaces it through
        ProcessorTestAccess. analyze() hands a copy to the worker, under sessionLock. */
    using AnalysisFunction = std::function<AlignmentResult (const std::vector<ClipPtr>&, ClipPtr,
                                                            const AnalysisSettings&, const std::atomic<bool>&,
                                                            std::function<void (const juce::String&)>)>;
    AnalysisFunction analysisFunction { runAnalysis };

    std::unique_ptr<AudioProcessorInterface> audioProcessorInterface;

    SidechainPath sidechainPath { *this, *this };
    ReaperPath reaperPath { *this, reaperHost };
    AraPath araPath { *this, *this };
    /** The path whose session a restore replaces; it adopts the restore. Under sessionLock. */
    CorrectionPath* restoringPath = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};

} // namespace crv

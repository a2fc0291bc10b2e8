#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace crv::test
{

/** The program's own ARA factory, initialised as a host initialises a loaded plug-in's factory. */
juce::ARAFactoryWrapper inProcessAraFactory();

/** Violations of the ARA contract reported to the factory's assert function so far. */
int araAssertCount();

/** An ARA host document built on the framework's host classes (juce::ARAHostDocumentController and
    ARAHostModel): audio sources held in memory, region sequences, playback regions, archives
    stored into memory blocks, and the playback controller's requests recorded. Message thread. */
class AraHost
{
public:
    explicit AraHost (juce::ARAFactoryWrapper factory);
    ~AraHost();

    bool isValid() const noexcept { return controller != nullptr; }
    ARA::Host::DocumentController& documentController() const;

    //==============================================================================
    // The model; every change runs inside an edit cycle (one per call, or one around several
    // with an EditCycle in scope).
    struct EditCycle
    {
        explicit EditCycle (AraHost& host) : guard (host.documentController()) {}
        juce::ARAEditGuard guard;
    };

    /** A source of the given audio; sample access enabled unless said otherwise. Returns its index. */
    int addSource (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& persistentID,
                   const juce::String& name = {}, bool sampleAccess = true);
    /** A source that tells the plug-in it is `samples` long while holding only `audio` (reads
        past that fail): for limits that must refuse before reading. */
    int addLongSource (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& persistentID,
                       juce::int64 samples);
    int addModification (int source, const juce::String& persistentID);
    /** Returns the index of a new region sequence; an empty name sends no name. */
    int addSequence (const juce::String& name);

    struct RegionTimes
    {
        double startInModification = 0.0, durationInModification = 1.0;
        double startInPlayback = 0.0, durationInPlayback = -1.0;   // -1: same as in the modification
    };
    int addRegion (int modification, int sequence, RegionTimes times);
    void updateRegion (int region, RegionTimes times);
    void removeRegion (int region);
    void enableSampleAccess (int source, bool enable);

    /** Makes the host's audio reads of this source fail. */
    void failReads (int source, bool fail) { sources[(size_t) source]->failReads = fail; }

    //==============================================================================
    /** The plug-in's archive of the whole document, or nothing when store returned false. */
    std::optional<juce::MemoryBlock> store();

    /** What storing the whole document costs the host: its write calls and bytes (the archive
        itself is not kept). Nothing when store returned false. */
    struct StoreCost { long writes = 0; juce::int64 bytes = 0; };
    std::optional<StoreCost> storeCost();
    /** Restores an archive inside an edit cycle; the plug-in's answer. */
    bool restore (const juce::MemoryBlock& archive);

    //==============================================================================
    /** Binds an in-process processor's ARA extension (playback renderer and editor view roles)
        and assigns every region made so far (and later ones) to its playback renderer. Each call
        binds one more instance; every region plays in each. */
    void bind (juce::AudioProcessorARAExtension& extension);
    /** The same for a loaded plug-in instance, through its VST3 ARA interface. */
    void bind (juce::AudioPluginInstance& instance);
    /** Unassigns every region and forgets the bound instances (before the instances go). */
    void unbind();

    /** While held, the plug-in's requests for a host audio reader wait (as a slow host makes
        them wait) until released; readerRequestsWaiting() counts the requests waiting. */
    void holdReaderRequests();
    void releaseReaderRequests();
    int readerRequestsWaiting() const { return gate.waiting.load(); }

    // The playback controller's requests, in order.
    std::vector<double> requestedPositions;
    int startRequests = 0, stopRequests = 0;

    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        std::atomic<int> waiting { 0 };
        void pass();
    };

    struct Source
    {
        juce::AudioBuffer<float> audio;
        double sampleRate = 48000.0;
        std::string persistentID, name;
        bool failReads = false;
        Gate* readerGate = nullptr;
        std::unique_ptr<juce::ARAHostModel::AudioSource> model;
    };

private:
    struct Modification { std::string persistentID; std::unique_ptr<juce::ARAHostModel::AudioModification> model; };
    struct Sequence { std::string name; std::unique_ptr<juce::ARAHostModel::RegionSequence> model; };
    struct Region { std::unique_ptr<juce::ARAHostModel::PlaybackRegion> model; };

    int addSourceOfLength (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& persistentID,
                           const juce::String& name, bool sampleAccess, juce::int64 samples);
    ARA::ARAPlaybackRegionProperties regionProperties (int sequence, RegionTimes times) const;
    void addBinding (juce::ARAHostModel::PlugInExtensionInstance instance);

    std::unique_ptr<juce::ARAHostDocumentController> controller;
    std::unique_ptr<juce::ARAHostModel::MusicalContext> context;
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<Modification>> modifications;
    std::vector<std::unique_ptr<Sequence>> sequences;
    std::vector<std::unique_ptr<Region>> regions;
    std::vector<int> regionSequence;
    struct Binding
    {
        juce::ARAHostModel::PlugInExtensionInstance extension;
        std::unique_ptr<juce::ARAHostModel::PlaybackRendererInterface> renderer;
    };
    std::vector<Binding> bindings;
    Gate gate;
};

/** A play head that reports a settable transport. */
struct TestPlayHead : juce::AudioPlayHead
{
    bool playing = true;
    double seconds = 0.0, rate = 44100.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSeconds (seconds);
        info.setTimeInSamples ((juce::int64) std::llround (seconds * rate));
        return info;
    }
};

} // namespace crv::test

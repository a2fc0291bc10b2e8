/*
 * Acts as an ARA host inside the test program, so that plug-in code can be driven without a real
 * one. The AraHost methods build the document and bind renderers, while small controller classes
 * answer the plug-in's calls for audio, archive bytes and transport. Model objects give the
 * plug-in the address of a host-side heap struct as their host reference, and callbacks cast it
 * back, so those structs must stay put while the model lives. Sources come before modifications,
 * modifications and sequences before regions, and teardown runs the other way.
 */
#include "AraHost.h"

#include <atomic>
#include <cstring>
#include <iostream>

const ARA::ARAFactory* JUCE_CALLTYPE createARAFactory();

namespace crv::test
{

namespace
{
    template <typename Pointer, typename Ref>
    using Convert = juce::ARAHostModel::ConversionFunctions<Pointer, Ref>;

    std::atomic<int> assertCount { 0 };

    // Logs and returns instead of aborting, so the run goes on after a violation. A null diagnosis
    // prints as an empty string because streaming a null char pointer is undefined.
    void countAssert (ARA::ARAAssertCategory category, const void* problematicArgument, const char* diagnosis)
    {
        ++assertCount;
        std::cerr << "ARA contract violation (category " << (int) category << ", " << problematicArgument
                  << "): " << (diagnosis != nullptr ? diagnosis : "") << std::endl;
    }

    // The configuration takes the address of a function pointer, not the function itself, so the
    // pointer needs static storage to outlast initialisation.
    ARA::ARAAssertFunction assertFunction = countAssert;

    // Stands behind both archive directions: store and storeCost hand it out as a writer, restore
    // as a reader. It lives on the stack of that method, so the reference is good only during that
    // one call.
    struct Archive
    {
        juce::MemoryBlock data;
        std::string id;
        bool keep = true;   // false: only count
        long writes = 0;
        // The furthest end of any write, not the sum of lengths: 100 bytes at 0 and then 8
        // rewritten at 0 still give 100.
        juce::int64 bytes = 0;
    };

    // One per open audio reader, allocated in createAudioReaderForSource and freed in
    // destroyAudioReader. It does not own the source, which must outlive it.
    struct Reader
    {
        AraHost::Source* source;
        bool use64;
    };

    struct AudioAccess : ARA::Host::AudioAccessControllerInterface
    {
        ARA::ARAAudioReaderHostRef createAudioReaderForSource (ARA::ARAAudioSourceHostRef sourceRef, bool use64) noexcept override
        {
            auto* source = Convert<AraHost::Source*, ARA::ARAAudioSourceHostRef>::fromHostRef (sourceRef);
            if (source->readerGate != nullptr)
                source->readerGate->pass();
            return Convert<Reader*, ARA::ARAAudioReaderHostRef>::toHostRef (new Reader { source, use64 });
        }

        // Checks against the audio actually held, not the length announced to the plug-in. With
        // 1000 samples held and 5000 announced, 512 samples from 600 would end at 1112, so the
        // whole read fails, including the 400 samples that exist.
        bool readAudioSamples (ARA::ARAAudioReaderHostRef readerRef, ARA::ARASamplePosition position,
                               ARA::ARASampleCount count, void* const buffers[]) noexcept override
        {
            auto* reader = Convert<Reader*, ARA::ARAAudioReaderHostRef>::fromHostRef (readerRef);
            const auto& audio = reader->source->audio;
            const bool ok = ! reader->source->failReads && position >= 0 && position + count <= audio.getNumSamples();

            // The buffers are filled on failure too, with zeros, so no stale memory is left in
            // them. Testing ok first also keeps getSample inside its range.
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                for (ARA::ARASampleCount i = 0; i < count; ++i)
                {
                    const float value = ok ? audio.getSample (ch, (int) (position + i)) : 0.0f;
                    if (reader->use64)
                        static_cast<double*> (buffers[ch])[i] = value;
                    else
                        static_cast<float*> (buffers[ch])[i] = value;
                }
            return ok;
        }

        void destroyAudioReader (ARA::ARAAudioReaderHostRef readerRef) noexcept override
        {
            delete Convert<Reader*, ARA::ARAAudioReaderHostRef>::fromHostRef (readerRef);
        }
    };

    struct Archiving : ARA::Host::ArchivingControllerInterface
    {
        static Archive& of (ARA::ARAArchiveReaderHostRef ref) { return *Convert<Archive*, ARA::ARAArchiveReaderHostRef>::fromHostRef (ref); }

        ARA::ARASize getArchiveSize (ARA::ARAArchiveReaderHostRef ref) noexcept override { return of (ref).data.getSize(); }

        // A read past the end is refused whole and leaves the buffer untouched: 20 bytes from 90
        // in a 100-byte archive return false.
        bool readBytesFromArchive (ARA::ARAArchiveReaderHostRef ref, ARA::ARASize position, ARA::ARASize length,
                                   ARA::ARAByte buffer[]) noexcept override
        {
            const auto& data = of (ref).data;
            if (position + length > data.getSize())
                return false;
            std::memcpy (buffer, static_cast<const char*> (data.getData()) + position, length);
            return true;
        }

        // The archive grows to fit each write and never shrinks. Counting comes before the keep
        // test, so storeCost gets its figures without copying any data.
        bool writeBytesToArchive (ARA::ARAArchiveWriterHostRef ref, ARA::ARASize position, ARA::ARASize length,
                                  const ARA::ARAByte buffer[]) noexcept override
        {
            auto& archive = *Convert<Archive*, ARA::ARAArchiveWriterHostRef>::fromHostRef (ref);
            ++archive.writes;
            archive.bytes = std::max (archive.bytes, (juce::int64) (position + length));
            if (! archive.keep)
                return true;
            auto& data = archive.data;
            // New bytes are zeroed, so a gap left by a write beyond the end reads as zeros. With
            // 10 bytes held, 4 bytes at 20 grow it to 24 and leave 10 to 19 clear.
            if (data.getSize() < position + length)
                data.setSize (position + length, true);
            std::memcpy (static_cast<char*> (data.getData()) + position, buffer, length);
            return true;
        }

        void notifyDocumentArchivingProgress (float) noexcept override {}
        void notifyDocumentUnarchivingProgress (float) noexcept override {}

        ARA::ARAPersistentID getDocumentArchiveID (ARA::ARAArchiveReaderHostRef ref) noexcept override
        {
            return of (ref).id.c_str();
        }
    };

    struct ModelUpdates : ARA::Host::ModelUpdateControllerInterface
    {
        void notifyAudioSourceAnalysisProgress (ARA::ARAAudioSourceHostRef, ARA::ARAAnalysisProgressState, float) noexcept override {}
        void notifyAudioSourceContentChanged (ARA::ARAAudioSourceHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
        void notifyAudioModificationContentChanged (ARA::ARAAudioModificationHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
        void notifyPlaybackRegionContentChanged (ARA::ARAPlaybackRegionHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
    };

    // Only records what the plug-in asks for: no transport moves in answer, and cycle requests are
    // dropped.
    struct Playback : ARA::Host::PlaybackControllerInterface
    {
        explicit Playback (AraHost& h) : host (h) {}
        void requestStartPlayback() noexcept override { ++host.startRequests; }
        void requestStopPlayback() noexcept override { ++host.stopRequests; }
        void requestSetPlaybackPosition (ARA::ARATimePosition position) noexcept override { host.requestedPositions.push_back (position); }
        void requestSetCycleRange (ARA::ARATimePosition, ARA::ARATimeDuration) noexcept override {}
        void requestEnableCycle (bool) noexcept override {}
        AraHost& host;
    };

    // Binding takes two role masks: those the host knows about and those it gives this instance.
    // The editor renderer is only in the first, which tells the plug-in that this instance will
    // not do that job.
    constexpr auto allRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;
    constexpr auto assignedRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorViewRole;
}

// Shares one initialised factory for as long as a wrapper is alive. The static reference is weak,
// so when the last wrapper goes the factory is uninitialised, and the next call initialises it
// afresh.
juce::ARAFactoryWrapper inProcessAraFactory()
{
    static std::weak_ptr<const ARA::ARAFactory> live;
    if (auto factory = live.lock())
        return juce::ARAFactoryWrapper (factory);

    const auto* factory = createARAFactory();
    // Asks for the lower of the plug-in's highest generation and the 2.x draft, since a plug-in
    // must not be given a generation it does not support. The member named first sets the struct's
    // size.
    const auto configuration = juce::makeARASizedStruct (&ARA::ARAInterfaceConfiguration::assertFunctionAddress,
                                                         std::min (factory->highestSupportedApiGeneration,
                                                                   (ARA::ARAAPIGeneration) ARA::kARAAPIGeneration_2_X_Draft),
                                                         &assertFunction);
    factory->initializeARAWithConfiguration (&configuration);
    // The deleter only undoes the initialisation; the factory object itself is not owned here and
    // is not freed.
    std::shared_ptr<const ARA::ARAFactory> shared (factory, [] (const ARA::ARAFactory* f) { f->uninitializeARA(); });
    live = shared;
    return juce::ARAFactoryWrapper (shared);
}

int araAssertCount() { return assertCount.load(); }

//==============================================================================
AraHost::AraHost (juce::ARAFactoryWrapper factory)
{
    // An empty wrapper leaves the controller null, which isValid reports. Methods that go through
    // documentController must then not be called.
    if (factory.get() == nullptr)
        return;

    // The null takes the place of the content access controller, so this host offers no musical
    // content such as tempo or bar signatures.
    controller = juce::ARAHostDocumentController::create (factory, "Corvane test document",
                                                          std::make_unique<AudioAccess>(),
                                                          std::make_unique<Archiving>(),
                                                          nullptr,
                                                          std::make_unique<ModelUpdates>(),
                                                          std::make_unique<Playback> (*this));
    if (controller == nullptr)
        return;

    auto properties = juce::ARAHostModel::MusicalContext::getEmptyProperties();
    properties.name = "Timeline";
    properties.orderIndex = 0;
    context = std::make_unique<juce::ARAHostModel::MusicalContext> (Convert<AraHost*, ARA::ARAMusicalContextHostRef>::toHostRef (this),
                                                                    documentController(), properties);
}

// Takes the document apart against its dependencies: renderers let go of regions first, regions go
// before the sequences and modifications they refer to, modifications before their sources, and
// the controller last, since the model objects are removed through it.
AraHost::~AraHost()
{
    unbind();
    regions.clear();
    sequences.clear();
    modifications.clear();
    sources.clear();
    context.reset();
    controller.reset();
}

ARA::Host::DocumentController& AraHost::documentController() const
{
    return controller->getDocumentController();
}

int AraHost::addSource (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& persistentID,
                        const juce::String& name, bool sampleAccess)
{
    return addSourceOfLength (audio, sampleRate, persistentID, name, sampleAccess, audio.getNumSamples());
}

int AraHost::addLongSource (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& persistentID,
                            juce::int64 samples)
{
    return addSourceOfLength (audio, sampleRate, persistentID, {}, true, samples);
}

// Copies the audio and strings into a heap Source before creating the model, as the properties
// point into those strings and the host reference is the Source's address. Growing the vector
// moves only the owning pointers, so both stay valid.
int AraHost::addSourceOfLength (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::String& persistentID,
                                const juce::String& name, bool sampleAccess, juce::int64 samples)
{
    auto source = std::make_unique<Source>();
    source->audio.makeCopyOf (audio);
    source->sampleRate = sampleRate;
    source->persistentID = persistentID.toStdString();
    source->name = name.toStdString();
    // One gate serves all sources, so holding reader requests holds them for the whole document.
    source->readerGate = &gate;

    auto properties = juce::ARAHostModel::AudioSource::getEmptyProperties();
    properties.name = name.isEmpty() ? nullptr : source->name.c_str();
    properties.persistentID = source->persistentID.c_str();
    properties.sampleCount = samples;
    properties.sampleRate = sampleRate;
    properties.channelCount = audio.getNumChannels();
    properties.merits64BitSamples = false;

    source->model = std::make_unique<juce::ARAHostModel::AudioSource> (Convert<Source*, ARA::ARAAudioSourceHostRef>::toHostRef (source.get()),
                                                                       documentController(), properties);
    sources.push_back (std::move (source));
    // Access comes after the push because enableSampleAccess looks the source up by its index.
    if (sampleAccess)
        enableSampleAccess ((int) sources.size() - 1, true);
    return (int) sources.size() - 1;
}

void AraHost::enableSampleAccess (int source, bool enable)
{
    sources[(size_t) source]->model->enableAudioSourceSamplesAccess (enable);
}

int AraHost::addModification (int source, const juce::String& persistentID)
{
    auto modification = std::make_unique<Modification>();
    modification->persistentID = persistentID.toStdString();

    auto properties = juce::ARAHostModel::AudioModification::getEmptyProperties();
    properties.persistentID = modification->persistentID.c_str();
    modification->model = std::make_unique<juce::ARAHostModel::AudioModification> (
        Convert<Modification*, ARA::ARAAudioModificationHostRef>::toHostRef (modification.get()),
        documentController(), *sources[(size_t) source]->model, properties);
    modifications.push_back (std::move (modification));
    return (int) modifications.size() - 1;
}

int AraHost::addSequence (const juce::String& name)
{
    auto sequence = std::make_unique<Sequence>();
    sequence->name = name.toStdString();

    auto properties = juce::ARAHostModel::RegionSequence::getEmptyProperties();
    properties.name = name.isEmpty() ? nullptr : sequence->name.c_str();
    properties.orderIndex = (ARA::ARAInt32) sequences.size();
    properties.musicalContextRef = context->getPluginRef();
    sequence->model = std::make_unique<juce::ARAHostModel::RegionSequence> (
        Convert<Sequence*, ARA::ARARegionSequenceHostRef>::toHostRef (sequence.get()), documentController(), properties);
    sequences.push_back (std::move (sequence));
    return (int) sequences.size() - 1;
}

ARA::ARAPlaybackRegionProperties AraHost::regionProperties (int sequence, RegionTimes times) const
{
    auto properties = juce::ARAHostModel::PlaybackRegion::getEmptyProperties();
    properties.transformationFlags = ARA::kARAPlaybackTransformationNoChanges;
    properties.startInModificationTime = times.startInModification;
    properties.durationInModificationTime = times.durationInModification;
    properties.startInPlaybackTime = times.startInPlayback;
    // Any negative playback duration copies the modification's: 3 s with the default -1 plays for
    // 3 s, while 0 is kept as 0.
    properties.durationInPlaybackTime = times.durationInPlayback < 0.0 ? times.durationInModification : times.durationInPlayback;
    properties.musicalContextRef = context->getPluginRef();
    properties.regionSequenceRef = sequences[(size_t) sequence]->model->getPluginRef();
    return properties;
}

// Adds the new region to each bound renderer as well, so bind and addRegion may come in either
// order.
int AraHost::addRegion (int modification, int sequence, RegionTimes times)
{
    auto region = std::make_unique<Region>();
    region->model = std::make_unique<juce::ARAHostModel::PlaybackRegion> (
        Convert<Region*, ARA::ARAPlaybackRegionHostRef>::toHostRef (region.get()), documentController(),
        *modifications[(size_t) modification]->model, regionProperties (sequence, times));
    for (auto& binding : bindings)
        binding.renderer->add (*region->model);
    regions.push_back (std::move (region));
    // Runs parallel to regions, because updateRegion must send the sequence again with the new
    // times.
    regionSequence.push_back (sequence);
    return (int) regions.size() - 1;
}

void AraHost::updateRegion (int region, RegionTimes times)
{
    regions[(size_t) region]->model->update (regionProperties (regionSequence[(size_t) region], times));
}

// Leaves an empty slot instead of erasing, so the indices of other regions stay valid. Removing
// the same region twice does nothing, but updateRegion needs a region that is still there.
void AraHost::removeRegion (int region)
{
    auto& model = regions[(size_t) region]->model;
    for (auto& binding : bindings)
        if (model != nullptr)
            binding.renderer->remove (*model);
    model.reset();
}

std::optional<AraHost::StoreCost> AraHost::storeCost()
{
    Archive archive;
    archive.keep = false;
    if (! documentController().storeObjectsToArchive (Convert<Archive*, ARA::ARAArchiveWriterHostRef>::toHostRef (&archive), nullptr))
        return std::nullopt;
    return StoreCost { archive.writes, archive.bytes };
}

std::optional<juce::MemoryBlock> AraHost::store()
{
    Archive archive;
    if (! documentController().storeObjectsToArchive (Convert<Archive*, ARA::ARAArchiveWriterHostRef>::toHostRef (&archive), nullptr))
        return std::nullopt;
    return archive.data;
}

bool AraHost::restore (const juce::MemoryBlock& data)
{
    Archive archive;
    archive.data = data;
    // Presents the data under the plug-in's own current archive ID, whichever build stored it.
    archive.id = controller != nullptr ? std::string (controller->getDocumentController().getFactory()->documentArchiveID) : std::string();

    // ARA restores only inside an edit cycle. Declared after the archive, the guard ends that
    // cycle while the archive still exists.
    const juce::ARAEditGuard guard (documentController());
    return documentController().restoreObjectsFromArchive (Convert<Archive*, ARA::ARAArchiveReaderHostRef>::toHostRef (&archive), nullptr);
}

// Catches the new renderer up with the regions made so far; addRegion takes care of later ones.
// Removed regions have a null model and are skipped.
void AraHost::addBinding (juce::ARAHostModel::PlugInExtensionInstance instance)
{
    Binding binding;
    binding.extension = std::move (instance);
    binding.renderer = std::make_unique<juce::ARAHostModel::PlaybackRendererInterface> (binding.extension.getPlaybackRendererInterface());
    for (auto& region : regions)
        if (region->model != nullptr)
            binding.renderer->add (*region->model);
    bindings.push_back (std::move (binding));
}

void AraHost::bind (juce::AudioProcessorARAExtension& processorExtension)
{
    addBinding (juce::ARAHostModel::PlugInExtensionInstance (processorExtension.bindToARA (documentController().getRef(), allRoles, assignedRoles)));
}

void AraHost::bind (juce::AudioPluginInstance& instance)
{
    addBinding (controller->bindDocumentToPluginInstance (instance, allRoles, assignedRoles));
}

// Regions stay in the document, so a later bind assigns them again. With nothing bound it does
// nothing, which lets the destructor call it after a test already has.
void AraHost::unbind()
{
    // One by one: the framework's registry erases from the map it walks when it goes with
    // regions still in it.
    for (auto& binding : bindings)
        for (auto& region : regions)
            if (region->model != nullptr)
                binding.renderer->remove (*region->model);
    bindings.clear();
}

void AraHost::holdReaderRequests()
{
    const std::lock_guard<std::mutex> lock (gate.mutex);
    gate.held = true;
}

void AraHost::releaseReaderRequests()
{
    {
        const std::lock_guard<std::mutex> lock (gate.mutex);
        gate.held = false;
    }
    gate.changed.notify_all();
}

// Runs on whichever thread asks for a reader. While held it sleeps until another thread releases
// the gate, so the thread that will release it must not ask for a reader itself.
void AraHost::Gate::pass()
{
    std::unique_lock<std::mutex> lock (mutex);
    if (! held)
        return;
    ++waiting;
    // The wait gives up the mutex, so releaseReaderRequests can take it. The predicate sends a
    // spurious wake-up back to sleep.
    changed.wait (lock, [this] { return ! held; });
    --waiting;
}

} // namespace crv::test

// The built Corvane.vst3 as an ARA host meets it: the framework's VST3 hosting finds its ARA
// factory, and the framework's ARA host classes bind a document to a loaded instance, whose
// renderer plays its regions and, after an archive restore, the corrections it carries.

#include "AraHost.h"
#include "PluginHost.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>

using crv::test::PluginHost;

namespace
{

// Loads the built plug-in and checks first what its ARA factory declares, then what a bound
// instance renders. The playback test takes the factory from the instance, fills a document made
// with it inside an edit cycle, binds the instance and only then prepares and plays it. The same
// half second is rendered before and after an archive restore, so source and correction are
// compared at one place on the timeline.
juce::ARAFactoryWrapper moduleFactory (juce::AudioPluginInstance& instance)
{
    juce::ARAFactoryWrapper found;
    // The lambda writes to a local by reference, so this relies on the callback running before the
    // call returns.
    juce::createARAFactoryAsync (instance, [&] (juce::ARAFactoryWrapper factory) { found = std::move (factory); });
    return found;
}

} // namespace

TEST (AraModule, OffersTheAraFactoryWithItsIdentity)
{
    EXPECT_TRUE (PluginHost::description().hasARAExtension);
    auto instance = PluginHost::createInstance (44100.0);
    ASSERT_NE (instance, nullptr);
    const auto factory = moduleFactory (*instance);
    ASSERT_NE (factory.get(), nullptr);

    const auto& f = *factory.get();
    EXPECT_STREQ (f.factoryID, CORVANE_ARA_FACTORY_ID);
    EXPECT_STREQ (f.plugInName, "Corvane");
    EXPECT_STREQ (f.manufacturerName, "Quillmoor");
    EXPECT_STREQ (f.informationURL, CORVANE_COMPANY_WEBSITE);
    EXPECT_GT (std::strlen (f.informationURL), 0u) << "hosts show it when a project needs the plug-in";
    EXPECT_STREQ (f.version, "2.0.0");
    EXPECT_STREQ (f.documentArchiveID, CORVANE_ARA_ARCHIVE_ID);
    EXPECT_EQ (f.compatibleDocumentArchiveIDsCount, 0u);
    EXPECT_EQ (f.analyzeableContentTypesCount, 0u);
    // No flags means no time-stretching is offered, so a region lasts as long in the song as in
    // its source.
    EXPECT_EQ (f.supportedPlaybackTransformationFlags, 0);
    EXPECT_EQ (f.supportsStoringAudioFileChunks, ARA::kARAFalse);
}

TEST (AraModule, PlaysItsRegionsAndRestoredCorrections)
{
    // The instance goes before the document it is bound to, its regions leave its renderer first.
    std::unique_ptr<crv::test::AraHost> document;
    auto instance = PluginHost::createInstance (44100.0);
    ASSERT_NE (instance, nullptr);
    // Runs on a failed ASSERT's early return too. Declared after both locals, it is destroyed
    // first, while its references are still valid.
    struct Teardown
    {
        std::unique_ptr<crv::test::AraHost>& host;
        std::unique_ptr<juce::AudioPluginInstance>& plugin;
        ~Teardown()
        {
            plugin->releaseResources();
            if (host != nullptr)
                host->unbind();
            plugin.reset();
        }
    } teardown { document, instance };

    const auto source = crv::test::noise (1, 44100, 0.4f, 8);
    document = std::make_unique<crv::test::AraHost> (moduleFactory (*instance));
    auto& host = *document;
    ASSERT_TRUE (host.isValid());
    {
        const crv::test::AraHost::EditCycle cycle (host);
        // The region takes 0.5 s of the source from 0.25 s and plays it at 1 s, so its first
        // sample is source sample 0.25 * 44100 = 11025.
        host.addRegion (host.addModification (host.addSource (source, 44100.0, "src-lav"), "mod-lav"),
                        host.addSequence ("Lavalier"), { 0.25, 0.5, 1.0 });
    }
    host.bind (*instance);

    crv::test::TestPlayHead head;
    instance->setPlayHead (&head);
    instance->setNonRealtime (true);
    instance->prepareToPlay (44100.0, 512);

    auto render = [&]
    {
        juce::AudioBuffer<float> out (1, 22050), block (2, 441);
        juce::MidiBuffer midi;
        // 22050 is exactly 50 blocks of 441, each within the 512 prepared, so the last copy ends
        // at the buffer's end.
        for (int done = 0; done < 22050; done += 441)
        {
            block.clear();
            head.seconds = 1.0 + done / 44100.0;
            instance->processBlock (block, midi);
            out.copyFrom (0, done, block, 0, 0, 441);
        }
        return out;
    };
    auto maxDifference = [] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int bFrom)
    {
        float worst = 0.0f;
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (a.getSample (0, i) - b.getSample (0, bFrom + i)));
        return worst;
    };

    EXPECT_LT (maxDifference (render(), source, 11025), 1e-5f) << "the region's source audio";

    // An archive holding a correction of the whole region, as the plug-in stores it.
    const auto corrected = crv::test::noise (1, 22050, 0.2f, 9);
    juce::MemoryOutputStream archive;
    archive.writeInt (0x43524131);
    archive.writeInt (1);
    // Eight bytes are the seven characters and their terminating null; the text must equal the
    // modification's ID above for the correction to find it.
    archive.write ("mod-lav", 8);
    archive.writeInt (1);
    // From 0.25 s in the source, 22050 samples at 44100 Hz span the region's whole 0.5 s.
    archive.writeDouble (0.25);
    archive.writeDouble (44100.0);
    archive.writeInt (1);
    archive.writeInt (22050);
    archive.write (corrected.getReadPointer (0), 22050 * sizeof (float));

    instance->releaseResources();
    ASSERT_TRUE (host.restore (archive.getMemoryBlock()));
    instance->prepareToPlay (44100.0, 512);
    EXPECT_LT (maxDifference (render(), corrected, 0), 1e-5f) << "the restored correction";
    // Storing must give back the same bytes, so a change in field order, width or sample values
    // fails here.
    EXPECT_EQ (host.store(), std::optional<juce::MemoryBlock> (archive.getMemoryBlock()));
}

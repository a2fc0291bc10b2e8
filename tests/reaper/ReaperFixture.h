#pragma once

#include "FakeReaper.h"
#include "ReaperCorrection.h"
#include "ReaperHost.h"
#include "ReaperItemCapture.h"
#include "TakeSources.h"
#include "TempFolder.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

namespace crv::test
{

/** A simulated REAPER with one project in a temporary folder, and a ReaperHost bound to it as
    the plug-in instance in that project would be. Items play real WAV files of that folder. */
struct ReaperScene
{
    ReaperScene()
    {
        folder = makeUniqueTempFolder ("crv-reaper");
        EXPECT_TRUE (folder.isDirectory()) << "no temporary folder could be made";
        project = &reaper.addProject (folder);
    }

    virtual ~ReaperScene()
    {
        // Whatever the plug-in made or swapped out of a take is its to destroy.
        for (const auto& path : reaper.leakedSources())
            ADD_FAILURE() << "source not destroyed: " << path;
        EXPECT_EQ (reaper.destroyedSourceUses, 0) << "a destroyed source was handed to REAPER";
        folder.deleteRecursively();
    }

    void bindHost() { host.bind (reaper.hostFor (*project)); }

    juce::File wavFile (const juce::String& name, const juce::AudioBuffer<float>& audio, double rate)
    {
        auto file = folder.getChildFile (name);
        writeWav (file, audio, rate);
        return file;
    }

    /** A new track named trackName with one selected item playing audio. */
    FakeReaper::Item& addItem (const juce::String& trackName, const juce::AudioBuffer<float>& audio, double rate = 48000.0,
                               double position = 0.0, double length = -1.0, double startOffset = 0.0)
    {
        auto& track = reaper.addTrack (*project, trackName);
        return reaper.addItem (track, wavFile (trackName + ".wav", audio, rate), position, length, startOffset);
    }

    /** A result accepting the clip of item, rendered as a copy of it scaled by gain. */
    static AlignmentResult acceptedFor (const CapturedItem& item, float gain = 0.5f)
    {
        AlignmentResult r;
        r.target = item.clip;
        r.rendered.makeCopyOf (item.clip->audio);
        r.rendered.applyGain (gain);
        return r;
    }

    juce::File folder;
    FakeReaper reaper;
    FakeReaper::Project* project = nullptr;
    ReaperHost host;
    ReaperItemCapture itemCapture { host };
    TakeSources peaks { host };
    ReaperCorrection correction { host, itemCapture, peaks };
};

struct ReaperFixture : ::testing::Test, ReaperScene {};

/** The status text of a failure thrown by body, or "" when it did not throw. */
template <typename Body>
std::string failureOf (Body&& body)
{
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}

} // namespace crv::test

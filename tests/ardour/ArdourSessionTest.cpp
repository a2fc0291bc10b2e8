// Corvane in Ardour 7.3, as a user sets it up: the plug-in on a microphone track, the other
// microphone on its "Reference" side-chain, the session rendered by Ardour's own export tool.
#include "ArdourHost.h"
#include "ScriptHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using crv::test::ArdourHost;
using crv::test::ArdourLayout;
using crv::test::fit;

namespace
{

constexpr double rate = 48000.0;

/** One folder, one Ardour configuration and one scan of the built bundle for the whole suite. */
class ArdourSession : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (! ArdourHost::isInstalled())
            return;
        folder = std::make_unique<juce::TemporaryFile> (juce::String(), juce::TemporaryFile::useHiddenFile);
        host = std::make_unique<ArdourHost> (folder->getFile());

        // Ardour's tools find a new bundle only once its scanner has indexed it.
        juce::ChildProcess scan;
        const juce::String bundle (CORVANE_VST3_BUNDLE);
        if (scan.start (juce::StringArray { "/usr/lib/ardour7/ardour-vst3-scanner", "-q", "-f", bundle }))
        {
            scan.readAllProcessOutput();
            scan.waitForProcessToFinish (60000);
        }
    }

    static void TearDownTestSuite()
    {
        if (host != nullptr)
        {
            std::cout << "ardour7-export was tried again " << host->exportRetries() << " times\n";
            for (const auto& fault : host->hostFaults())
                std::cout << "  a render the host spoiled by itself: " << fault << "\n";
        }
        host.reset();
        // CRV_KEEP_ARDOUR=<folder> keeps the sessions and renders for a look in Ardour.
        if (folder != nullptr && getenv ("CRV_KEEP_ARDOUR") != nullptr)
            folder->getFile().copyDirectoryTo (juce::File (getenv ("CRV_KEEP_ARDOUR")));
        if (folder != nullptr)
            folder->getFile().deleteRecursively();
        folder.reset();
    }

    void SetUp() override
    {
        if (host == nullptr)
            GTEST_SKIP() << "Ardour 7.3 (ardour7-lua, ardour7-export) is not installed";
    }

    static std::unique_ptr<juce::TemporaryFile> folder;
    static std::unique_ptr<ArdourHost> host;
};

std::unique_ptr<juce::TemporaryFile> ArdourSession::folder;
std::unique_ptr<ArdourHost> ArdourSession::host;

/** Where a channel is loudest and how many samples are not finite, for a failure message. */
std::string describeChannel (const juce::AudioBuffer<float>& audio, int channel)
{
    int nonFinite = 0, loudest = 0;
    float peak = 0.0f;
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const float v = audio.getSample (channel, i);
        if (! std::isfinite (v))
            ++nonFinite;
        else if (std::abs (v) > peak)
            peak = std::abs (v), loudest = i;
    }
    return "peak " + std::to_string (peak) + " at sample " + std::to_string (loudest) + " of "
         + std::to_string (audio.getNumSamples()) + ", " + std::to_string (nonFinite) + " samples not finite";
}

juce::AudioBuffer<float> speech (int channels, int samples)
{
    auto source = crv::test::readWav (crv::test::testData ("speech/result.wav"));
    juce::AudioBuffer<float> audio (channels, samples);
    audio.clear();
    for (int ch = 0; ch < channels; ++ch)
        audio.copyFrom (ch, 0, source, 0, 0, std::min (samples, source.getNumSamples()));
    return audio;
}

} // namespace

// What the harness puts down to the host and tries again must be what no plug-in can make: a
// plug-in fault (here a delay, a wrong gain) fails the test instead.
TEST (ArdourHostFaults, OnlyWhatNoPlugInCanMakeIsPutDownToTheHost)
{
    const int length = 48000;
    const auto boom = crv::test::noise (1, length, 0.25f, 4);
    auto played = [&] (int early, float gain)
    {
        juce::AudioBuffer<float> render (2, length);
        render.clear();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < length; ++i)
                if (i + early >= 0 && i + early < length)
                    render.setSample (ch, i, gain * boom.getSample (0, i + early));
        return render;
    };

    struct Case
    {
        const char* what;
        juce::AudioBuffer<float> render;
        bool host;
    };
    std::vector<Case> cases;
    cases.push_back ({ "the take as it is, through a panner", played (0, 0.707f), false });
    cases.push_back ({ "the take played 16 samples early", played (16, 1.0f), true });
    cases.push_back ({ "the take played 16 samples late", played (-16, 1.0f), false });
    cases.push_back ({ "the take inverted", played (0, -1.0f), false });
    auto spoiled = played (0, 1.0f);
    for (int i = 2048; i < length; i += 2048)
        spoiled.setSample (1, i, 2.9e16f);
    cases.push_back ({ "a huge value every other block on the second channel", std::move (spoiled), true });
    auto notFinite = played (0, 1.0f);
    notFinite.setSample (0, 5000, std::numeric_limits<float>::quiet_NaN());
    cases.push_back ({ "a sample that is not a number", std::move (notFinite), true });

    for (const auto& c : cases)
        EXPECT_EQ (ArdourHost::hostFault (c.render, { boom, 40000 }).isNotEmpty(), c.host) << c.what;
}

TEST_F (ArdourSession, EveryLayoutPassesTheInputBeforeAnyCorrection)
{
    const int length = (int) (rate * 2.0);
    const auto lav = crv::test::noise (2, length, 0.25f, 3);
    const auto boom = crv::test::noise (2, length, 0.25f, 4);

    for (int channels : { 1, 2 })
        for (bool strictIo : { true, false })
            for (int sidechainPorts : { 0, 1, 2 })
            {
                const ArdourLayout layout { channels, strictIo, sidechainPorts };
                SCOPED_TRACE (layout.describe());
                const auto name = juce::String ("pass") + juce::String (channels) + (strictIo ? "s" : "f") + juce::String (sidechainPorts);
                const auto session = host->makeSession (name, layout, rate, lav, boom, 1.5);
                ASSERT_TRUE (session.isDirectory());

                const auto output = host->render (session, { boom, length });
                ASSERT_GT (output.getNumSamples(), (int) rate);
                ASSERT_GT (host->recordedLength(), (int) rate);

                // The master bus carries only the boom track: each channel of the track is the
                // boom's, scaled by the track's panner, and never silence. What a mono track sends
                // to the second master channel is Ardour's routing (a panner, nothing, or with
                // flexible I/O the plug-in's second pin), so only its first is checked.
                for (int ch = 0; ch < std::min (output.getNumChannels(), channels); ++ch)
                {
                    const int source = ch;
                    // Ardour starts its regions a little into their takes, fades their edges and ramps the
                    // transport in: those first and last samples are the host's, not the plug-in's.
                    const auto f = fit (output, ch, [&] (int i) { return (double) boom.getSample (source, i); },
                                        4096, std::min (output.getNumSamples(), host->recordedLength()) - 4096);
                    EXPECT_GT (f.gain, 0.5) << "master channel " << ch << " is silent or not the boom";
                    EXPECT_LT (f.residual, 1e-4) << "master channel " << ch << " differs from the boom: " << describeChannel (output, ch);
                }
            }
}

TEST_F (ArdourSession, ACorrectionSavedWithTheProjectReplaysWhenItIsReopened)
{
    // A known pair: the boom hears the lavalier 2.5 ms later, inverted, a little quieter.
    const int length = (int) (rate * 4.0);
    const int delay = 120;
    const int begin = (int) (rate * 0.5), stretch = (int) (rate * 3.0);

    for (int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels == 1 ? "mono" : "stereo");
        const auto lav = speech (channels, length);
        auto boom = crv::test::delayed (lav, delay, -0.8f);
        boom.addFrom (0, 0, crv::test::noise (1, length, 0.002f, 9), 0, 0, length);

        // The engine's own correction of the stretch that a capture would have recorded.
        juce::AudioBuffer<float> lavPart (channels, stretch), boomPart (channels, stretch);
        for (int ch = 0; ch < channels; ++ch)
        {
            lavPart.copyFrom (ch, 0, lav, ch, begin, stretch);
            boomPart.copyFrom (ch, 0, boom, ch, begin, stretch);
        }
        const std::atomic<bool> cancel { false };
        auto result = crv::runAnalysis ({ crv::test::makeClip (lavPart, rate, 0.5, "Primary / Reference") },
                                        crv::test::makeClip (boomPart, rate, 0.5, "Target"),
                                        crv::AnalysisSettings {}, cancel, {});
        ASSERT_TRUE (result.isAccepted()) << result.error;
        ASSERT_EQ (result.sign, -1);
        const auto rendered = result.rendered;
        std::vector<crv::AlignmentResult> results;
        results.push_back (std::move (result));

        juce::MemoryBlock blob;
        crv::StateBlob::write (blob, crv::AnalysisSettings {}, "Primary / Reference", &results);

        const ArdourLayout layout { channels, true, 1 };
        const auto session = host->makeSession ("replay" + juce::String (channels), layout, rate, lav, boom, 4.5);
        ASSERT_TRUE (session.isDirectory());
        ASSERT_TRUE (host->storePluginState (session, blob));

        const auto output = host->render (session, { boom, begin });
        ASSERT_GE (output.getNumSamples(), begin + stretch + 100);

        for (int ch = 0; ch < std::min (2, output.getNumChannels()); ++ch)
        {
            const int source = std::min (ch, channels - 1);
            // Before the corrected stretch the boom passes; inside it the corrected take plays.
            // (The host's own ramp at the start of the roll is left out.)
            const auto before = fit (output, ch, [&] (int i) { return (double) boom.getSample (source, i); }, 4096, begin);
            const auto inside = fit (output, ch, [&] (int i) { return (double) rendered.getSample (source, i - begin); },
                                     begin, begin + stretch);
            EXPECT_GT (before.gain, 0.5);
            EXPECT_LT (before.residual, 1e-4);
            EXPECT_NEAR (inside.gain, before.gain, 1e-3);
            EXPECT_LT (inside.residual, 1e-3);

            // What plays there lines up with the lavalier: same polarity, no delay left.
            const auto aligned = fit (output, ch, [&] (int i) { return (double) lav.getSample (source, i); },
                                      begin + 4800, begin + stretch - 4800);
            EXPECT_GT (aligned.gain, 0.5 * before.gain);
            EXPECT_LT (aligned.residual, 0.2);
        }

        // The session still holds what it was given.
        const auto saved = host->pluginState (session);
        EXPECT_GE (saved.getSize(), blob.getSize());
    }
}

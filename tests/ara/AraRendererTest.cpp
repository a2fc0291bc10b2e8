// The playback renderer: it renders silence while a host edit holds the document, resamples
// sources and segments at other rates, plays two segments of one modification, and plays the
// source when corrections are switched off or the plug-in is bypassed. In real time it plays
// what it plays offline, two regions of one take sounding together included, the reader refresh
// never costs a block, and its audio callback touches no heap, with many renderers on many audio
// threads and while regions are added.

#include "AraTestSession.h"
#include "HeapHooks.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using namespace crv;
using crv::test::AraSession;

namespace
{

float maxDifference (const juce::AudioBuffer<float>& a, int aFrom, const juce::AudioBuffer<float>& b, int bFrom,
                     int count, int channel = 0)
{
    float worst = 0.0f;
    for (int i = 0; i < count; ++i)
        worst = std::max (worst, std::abs (a.getSample (channel, aFrom + i) - b.getSample (channel, bFrom + i)));
    return worst;
}

juce::AudioBuffer<float> sine (int samples, double rate, double hz, float amplitude, double phase = 0.0)
{
    juce::AudioBuffer<float> b (1, samples);
    for (int i = 0; i < samples; ++i)
        b.setSample (0, i, (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * hz * i / rate + phase)));
    return b;
}

/** One region of a source at `sourceRate` on one sequence, from 0.5 s of its source, at 1 s. */
struct OneRegion : AraSession
{
    juce::AudioBuffer<float> source;
    explicit OneRegion (juce::AudioBuffer<float> audio, double sourceRate) : source (std::move (audio))
    {
        const test::AraHost::EditCycle cycle (host);
        host.addRegion (host.addModification (host.addSource (source, sourceRate, "src", "one.wav"), "mod"),
                        host.addSequence ("Track"), { 0.5, 1.0, 1.0 });
    }
};

} // namespace

TEST (AraRenderer, ABlockRefusedDuringAHostEditCycleIsSilent)
{
    OneRegion session (test::noise (1, 88200, 0.3f, 1), 44100.0);
    session.bindAndPrepare();
    auto* renderer = session.renderer();
    ASSERT_NE (renderer, nullptr);

    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying (true);
    position.setTimeInSeconds (1.25);
    session.head.seconds = 1.25;
    auto fillWithInput = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.75f, 256);
    };

    // The host edits on its own thread while the audio thread renders (the lock lets the editing
    // thread itself read). The block still holds the host's input: it must not be played.
    session.host.documentController().beginEditing();
    bool produced = true;
    fillWithInput();
    std::thread ([&] { produced = renderer->processBlock (block, juce::AudioProcessor::Realtime::yes, position); }).join();
    EXPECT_FALSE (produced);
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f) << "the renderer";
    fillWithInput();
    std::thread ([&] { session.processor->processBlock (block, midi); }).join();
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f) << "the processor";
    fillWithInput();
    std::thread ([&] { session.processor->processBlockBypassed (block, midi); }).join();
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f) << "the bypassed processor";
    session.host.documentController().endEditing();

    EXPECT_TRUE (renderer->processBlock (block, juce::AudioProcessor::Realtime::no, position));
    EXPECT_EQ (block.getSample (0, 100), session.source.getSample (0, 22050 + 11025 + 100));

    // A stopped transport renders silence.
    position.setIsPlaying (false);
    EXPECT_TRUE (renderer->processBlock (block, juce::AudioProcessor::Realtime::no, position));
    EXPECT_EQ (block.getMagnitude (0, 256), 0.0f);
}

TEST (AraRenderer, TheReaderRefreshNeverCostsARealTimeBlock)
{
    // The message thread refreshes the readers over and over while nothing changes; the audio
    // thread renders 10000 real-time blocks of a region meanwhile, over and over its first
    // 0.7 s (which its reader keeps buffered). Every block is rendered, and renders the source.
    const auto take = test::noise (1, 88200, 0.3f, 1);
    AraSession session;
    {
        const test::AraHost::EditCycle cycle (session.host);
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 44100.0, "take"), "mod"),
                                session.host.addSequence ("Track"), { 0.0, 1.0, 1.0 });
    }
    session.bindAndPrepare (44100.0, 512, true);
    auto* renderer = session.renderer();
    ASSERT_NE (renderer, nullptr);
    juce::Thread::sleep (300);

    std::atomic<bool> done { false };
    int refused = 0, wrong = 0;
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, 512);
        juce::AudioPlayHead::PositionInfo position;
        position.setIsPlaying (true);
        for (int k = 0; k < 10000; ++k)
        {
            const int offset = (k % 60) * 512;
            position.setTimeInSeconds (1.0 + offset / 44100.0);
            if (! renderer->processBlock (block, juce::AudioProcessor::Realtime::yes, position))
                ++refused;
            else if (maxDifference (block, 0, take, offset, 512) > 1e-6f)
                ++wrong;
        }
        done = true;
    });
    int refreshes = 0;
    while (! done)
    {
        renderer->refreshReaders();
        ++refreshes;
        std::this_thread::yield();
    }
    audio.join();

    EXPECT_EQ (refused, 0) << "over " << refreshes << " refreshes";
    EXPECT_EQ (wrong, 0);
}

TEST (AraRenderer, TwoRegionsOfOneTakeSoundingTogetherBothPlayInRealTime)
{
    // An edit inside a take: two regions of one source, 5 s apart in it, sound together from 1 s.
    // Played in real time, paced as a host plays, every block holds both from their first sample.
    constexpr double rate = 48000.0;
    constexpr int block = 512, regionStart = 48000, regionLength = 96000, apart = 240000;
    const auto take = test::noise (1, 10 * 48000, 0.3f, 5);
    AraSession session;
    {
        const test::AraHost::EditCycle cycle (session.host);
        const int mod = session.host.addModification (session.host.addSource (take, rate, "take"), "mod-take");
        session.host.addRegion (mod, session.host.addSequence ("Cut A"), { 0.0, 2.0, 1.0 });
        session.host.addRegion (mod, session.host.addSequence ("Cut B"), { 5.0, 2.0, 1.0 });
    }
    session.bindAndPrepare (rate, block, true);
    auto* renderer = session.renderer();
    ASSERT_NE (renderer, nullptr);
    juce::Thread::sleep (300);

    // From 0.5 s (a warm-up before the regions) to near their end, in real time.
    juce::AudioBuffer<float> out (2, block);
    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying (true);
    int blocksWithBoth = 0, blocksMissingOne = 0, soundingBlocks = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int at = 24000; at + block < regionStart + regionLength; at += block)
    {
        std::this_thread::sleep_until (started + std::chrono::microseconds ((juce::int64) ((at - 24000) * 1e6 / rate)));
        position.setTimeInSeconds (at / rate);
        ASSERT_TRUE (renderer->processBlock (out, juce::AudioProcessor::Realtime::yes, position));

        float worst = 0.0f;
        bool sounding = false;
        for (int i = 0; i < block; ++i)
        {
            const int inRegion = at + i - regionStart;
            float expected = 0.0f;
            if (inRegion >= 0 && inRegion < regionLength)
            {
                expected = take.getSample (0, inRegion) + take.getSample (0, inRegion + apart);
                sounding = true;
            }
            worst = std::max (worst, std::abs (out.getSample (0, i) - expected));
        }
        soundingBlocks += sounding ? 1 : 0;
        if (worst > 1e-5f)
            ++blocksMissingOne;
        else if (sounding)
            ++blocksWithBoth;
    }
    EXPECT_EQ (blocksMissingOne, 0);
    EXPECT_EQ (blocksWithBoth, soundingBlocks);
    EXPECT_GT (soundingBlocks, regionLength / block);
}

TEST (AraRenderer, SourcesAndSegmentsAtOtherRatesAreResampled)
{
    // A 300 Hz source at 22050 Hz played at 48000 Hz by linear interpolation; then a segment (at
    // the clip's 22050 Hz) over part of the region, read by the windowed sinc at its own rate.
    OneRegion session (sine (2 * 22050, 22050.0, 300.0, 0.5f), 22050.0);
    session.bindAndPrepare (48000.0, 480);

    const auto out = session.render (1.0, 48000);
    const auto expected = sine (48000, 48000.0, 300.0, 0.5f, 2.0 * juce::MathConstants<double>::pi * 300.0 * 0.5);
    EXPECT_LT (maxDifference (out, 0, expected, 0, 47000), 2e-3f);

    uint64_t generation = 0;
    const auto clips = ara::captureRegions (*session.processor, generation);
    ASSERT_EQ (clips.size(), 1u);
    EXPECT_EQ (clips.front()->sampleRate, 22050.0);
    AlignmentResult result;
    result.target = clips.front();
    result.rendered = sine (11025, 22050.0, 440.0, 0.3f);   // 0.5 s of the region, at the clip's rate
    std::vector<AlignmentResult> results;
    results.push_back (std::move (result));
    ara::applyCorrections (*session.processor, generation, results, true);

    const auto played = session.render (1.0, 48000);
    const auto correctedAt48k = sine (24000, 48000.0, 440.0, 0.3f);
    EXPECT_LT (maxDifference (played, 100, correctedAt48k, 100, 23800), 2e-3f) << "the segment, resampled";
    EXPECT_LT (maxDifference (played, 24100, expected, 24100, 22900), 2e-3f) << "the source after it";
}

TEST (AraRenderer, TwoRegionsOfOneModificationEachPlayTheirSegment)
{
    // One take cut into two regions; each gets its own segment in the one modification.
    const auto take = test::noise (1, 4 * 44100, 0.3f, 2);
    AraSession session;
    int regionA = 0, regionB = 0;
    {
        const test::AraHost::EditCycle cycle (session.host);
        const int boom = session.host.addSequence ("Boom"), lav = session.host.addSequence ("Lav");
        const int mod = session.host.addModification (session.host.addSource (take, 44100.0, "take"), "mod-take");
        regionA = session.host.addRegion (mod, lav, { 0.5, 0.5, 1.0 });
        regionB = session.host.addRegion (mod, lav, { 2.0, 0.5, 3.0 });
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 44100.0, "boom"), "mod-boom"),
                                boom, { 0.0, 0.1, 10.0 });
    }
    juce::ignoreUnused (regionA, regionB);
    session.bindAndPrepare();
    session.processor->capture (true);
    const auto clips = session.processor->getClips();
    ASSERT_EQ (clips.size(), 3u) << session.processor->getStatus();

    const auto correctedA = test::noise (1, 22050, 0.2f, 11), correctedB = test::noise (1, 22050, 0.2f, 12);
    AlignmentResult a, b;
    a.target = clips[1];   // clips[0] is the boom's region: its sequence comes first
    a.rendered.makeCopyOf (correctedA);
    b.target = clips[2];
    b.rendered.makeCopyOf (correctedB);
    std::vector<AlignmentResult> results;
    results.push_back (std::move (a));
    results.push_back (std::move (b));
    ProcessorTestAccess::setResults (*session.processor, std::move (results));
    session.processor->apply();
    ASSERT_TRUE (session.processor->isApplied()) << session.processor->getStatus();

    EXPECT_LT (maxDifference (session.render (1.0, 22050), 0, correctedA, 0, 22050), 1e-5f);
    EXPECT_LT (maxDifference (session.render (3.0, 22050), 0, correctedB, 0, 22050), 1e-5f);

    // Bypassed, every region plays its source.
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    session.head.seconds = 3.0;
    block.clear();
    session.processor->processBlockBypassed (block, midi);
    EXPECT_LT (maxDifference (block, 0, take, 2 * 44100, 512), 1e-5f);
}

TEST (AraRenderer, ProcessBlockUsesNoHeapOnTheAudioThread)
{
    const auto take = test::noise (2, 3 * 44100, 0.3f, 2);
    AraSession session;
    {
        const test::AraHost::EditCycle cycle (session.host);
        const int boom = session.host.addSequence ("Boom"), lav = session.host.addSequence ("Lav");
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 44100.0, "a"), "mod-a"), boom, { 0.0, 2.0, 0.0 });
        session.host.addRegion (session.host.addModification (session.host.addSource (take, 22050.0, "b"), "mod-b"), lav, { 0.5, 2.0, 0.0 });
    }
    session.bindAndPrepare (44100.0, 512, true);
    session.processor->capture (true);
    ASSERT_EQ (session.processor->getClips().size(), 2u) << session.processor->getStatus();
    AlignmentResult r;
    r.target = session.processor->getClips()[1];
    r.rendered = test::noise (2, 22050, 0.1f, 4);
    ProcessorTestAccess::setResults (*session.processor, { std::move (r) });

    // Each real-time phase starts as a host starts playing: stopped at 0 s for a block (the
    // readers wait at the regions' starts meanwhile), then playing. What it renders must be what
    // the same blocks render offline.
    constexpr int blocks = 100;
    juce::AudioBuffer<float> played (2, blocks * 512);
    long audioThreadHeapCalls = 0;
    auto renderCounted = [&] (bool bypassed)
    {
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        session.head.seconds = 0.0;
        session.head.playing = false;
        session.processor->processBlock (block, midi);
        session.head.playing = true;
        juce::Thread::sleep (300);

        std::thread audio ([&]
        {
            const test::CountHeapCalls counted;
            for (int k = 0; k < blocks; ++k)
            {
                session.head.seconds = k * 512 / 44100.0;
                if (bypassed)
                    session.processor->processBlockBypassed (block, midi);
                else
                    session.processor->processBlock (block, midi);
                for (int ch = 0; ch < 2; ++ch)
                    played.copyFrom (ch, k * 512, block, ch, 0, 512);
            }
            audioThreadHeapCalls += counted.count();
        });
        audio.join();
    };
    auto offline = [&]
    {
        session.processor->setNonRealtime (true);
        auto out = session.render (0.0, blocks * 512);
        session.processor->setNonRealtime (false);
        return out;
    };

    renderCounted (false);
    EXPECT_EQ (audioThreadHeapCalls, 0) << "uncorrected";
    const auto uncorrected = offline();
    EXPECT_GT (uncorrected.getMagnitude (0, 0, blocks * 512), 0.1f);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (maxDifference (played, 0, uncorrected, 0, blocks * 512, ch), 0.0f) << "uncorrected, channel " << ch;

    session.processor->audition (true);
    renderCounted (false);
    EXPECT_EQ (audioThreadHeapCalls, 0) << "auditioned";
    const auto auditioned = offline();
    EXPECT_GT (maxDifference (auditioned, 0, uncorrected, 0, blocks * 512, 1), 0.01f) << "the audition plays";
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (maxDifference (played, 0, auditioned, 0, blocks * 512, ch), 0.0f) << "auditioned, channel " << ch;

    session.processor->apply();
    renderCounted (false);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (maxDifference (played, 0, auditioned, 0, blocks * 512, ch), 0.0f) << "applied, channel " << ch;
    renderCounted (true);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (maxDifference (played, 0, uncorrected, 0, blocks * 512, ch), 0.0f) << "bypassed, channel " << ch;
    EXPECT_EQ (audioThreadHeapCalls, 0) << "applied and bypassed";
}

namespace
{

/** One region of a 2 s take at 1 s, played by several bound instances, each with its renderer. */
struct ManyRenderers : AraSession
{
    const juce::AudioBuffer<float> take = test::noise (1, 88200, 0.3f, 7);
    std::vector<std::unique_ptr<Processor>> more;
    int modification = 0, sequence = 0;

    explicit ManyRenderers (int instances)
    {
        {
            const test::AraHost::EditCycle cycle (host);
            modification = host.addModification (host.addSource (take, 44100.0, "take"), "mod");
            sequence = host.addSequence ("Track");
            host.addRegion (modification, sequence, { 0.0, 1.0, 1.0 });
        }
        bindAndPrepare (44100.0, 512, true);
        for (int i = 1; i < instances; ++i)
        {
            more.push_back (std::make_unique<Processor>());
            host.bind (*more.back());
            more.back()->setNonRealtime (false);
            more.back()->prepareToPlay (44100.0, 512);
        }
        juce::Thread::sleep (300);   // every reader has buffered the region's first second
    }

    ~ManyRenderers()
    {
        processor->releaseResources();
        for (auto& p : more)
            p->releaseResources();
        host.unbind();
        more.clear();
    }

    std::vector<Renderer*> renderers() const
    {
        std::vector<Renderer*> all { renderer() };
        for (auto& p : more)
            all.push_back (p->getPlaybackRenderer<Renderer>());
        return all;
    }

    Document& document() const
    {
        return *dynamic_cast<Document*> (juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController (renderer()->getDocumentController()));
    }
};

/** Blocks a renderer thread played, refused and got wrong (not the take's first 0.7 s). */
struct Played
{
    std::atomic<int> blocks { 0 }, refused { 0 }, wrong { 0 };
};

/** Renders one real-time block of the take's first 0.7 s (block k of it, over and over) and
    tallies it. */
void playBlock (Renderer& renderer, const juce::AudioBuffer<float>& take, int k, juce::AudioBuffer<float>& block, Played& tally)
{
    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying (true);
    const int offset = (k % 60) * 512;
    position.setTimeInSeconds (1.0 + offset / 44100.0);
    if (! renderer.processBlock (block, juce::AudioProcessor::Realtime::yes, position))
        ++tally.refused;
    else if (maxDifference (block, 0, take, offset, 512) > 1e-6f)
        ++tally.wrong;
    ++tally.blocks;
}

} // namespace

TEST (AraRenderer, ManyRenderersOnManyThreadsPlayWithoutTheHeap)
{
    // Six instances on one document, each rendering on its own audio thread at once: alone, and
    // while four other threads read the document (a store, a capture, an editor). No renderer
    // touches the heap, and every block is rendered.
    ManyRenderers session (6);
    const auto renderers = session.renderers();
    ASSERT_EQ (renderers.size(), 6u);

    for (const int messageReaders : { 0, 4 })
    {
        SCOPED_TRACE (juce::String (messageReaders) + " other readers");
        std::atomic<bool> stopReaders { false };
        std::atomic<int> holding { 0 };
        std::vector<std::thread> readers;
        for (int r = 0; r < messageReaders; ++r)
            readers.emplace_back ([&]
            {
                session.document().documentLock.enterRead();
                ++holding;
                while (! stopReaders)
                    std::this_thread::yield();
                session.document().documentLock.exitRead();
            });
        while (holding < messageReaders)
            std::this_thread::yield();

        std::atomic<int> started { 0 };
        std::atomic<long> heapCalls { 0 };
        std::vector<Played> played (renderers.size());
        std::vector<std::thread> audio;
        for (size_t i = 0; i < renderers.size(); ++i)
            audio.emplace_back ([&, i]
            {
                juce::AudioBuffer<float> block (2, 512);
                ++started;
                while (started < (int) renderers.size())
                    std::this_thread::yield();
                const test::CountHeapCalls counted;
                for (int k = 0; k < 2000; ++k)
                    playBlock (*renderers[i], session.take, k, block, played[i]);
                heapCalls += counted.count();
            });
        for (auto& t : audio)
            t.join();
        stopReaders = true;
        for (auto& t : readers)
            t.join();

        EXPECT_EQ (heapCalls, 0);
        for (size_t i = 0; i < played.size(); ++i)
        {
            EXPECT_EQ (played[i].refused, 0) << "renderer " << i;
            EXPECT_EQ (played[i].wrong, 0) << "renderer " << i;
        }
    }
}

TEST (AraRenderer, RegionsAddedWhileOthersPlayCostNoBlock)
{
    // Three instances play a region on their audio threads. The host adds a second region of
    // the take; the refresh makes its reader while the host is slow to hand out its own reader.
    // Meanwhile every block of every renderer is rendered, and right: only the edit cycle and
    // the swap of the reader maps hold the document.
    ManyRenderers session (3);
    const auto renderers = session.renderers();
    std::atomic<bool> stop { false }, watching { false };
    std::vector<Played> beforeEdit (renderers.size()), duringRefresh (renderers.size());
    std::vector<std::thread> audio;
    for (size_t i = 0; i < renderers.size(); ++i)
        audio.emplace_back ([&, i]
        {
            // Refusals count only while watched: the edit cycle itself holds the document.
            juce::AudioBuffer<float> block (2, 512);
            for (int k = 0; ! stop; ++k)
            {
                playBlock (*renderers[i], session.take, k, block, watching ? duringRefresh[i] : beforeEdit[i]);
                std::this_thread::yield();
            }
        });

    {
        const test::AraHost::EditCycle cycle (session.host);
        session.host.addRegion (session.modification, session.host.addSequence ("Copy"), { 1.0, 0.5, 5.0 });
    }

    session.host.holdReaderRequests();
    std::thread refresher ([&] { for (auto* r : renderers) r->refreshReaders(); });
    while (session.host.readerRequestsWaiting() == 0)
        std::this_thread::yield();
    watching = true;

    // The refresh waits for the host; meanwhile each renderer plays a few hundred blocks.
    auto blocksNow = [&]
    {
        int least = std::numeric_limits<int>::max();
        for (auto& p : duringRefresh)
            least = std::min (least, p.blocks.load());
        return least;
    };
    const int from = blocksNow();
    while (blocksNow() < from + 200)
        std::this_thread::yield();
    watching = false;
    session.host.releaseReaderRequests();
    refresher.join();
    stop = true;
    for (auto& t : audio)
        t.join();

    for (size_t i = 0; i < renderers.size(); ++i)
    {
        EXPECT_EQ (duringRefresh[i].refused, 0) << "renderer " << i;
        EXPECT_EQ (duringRefresh[i].wrong, 0) << "renderer " << i;
        EXPECT_EQ (beforeEdit[i].wrong, 0) << "renderer " << i;
        EXPECT_EQ (renderers[i]->getPlaybackRegions().size(), 2u);
        EXPECT_TRUE (renderers[i]->hasReaderFor (renderers[i]->getPlaybackRegions().back())) << "renderer " << i;
    }
}

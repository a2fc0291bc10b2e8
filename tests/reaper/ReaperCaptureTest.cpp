/*
 * Captures selected items from a simulated REAPER and checks the clips, the snapshots and the
 * failure texts that come back. The fixture binds a host to a fake project with two selected
 * items; a test then edits the fake's items, takes, sources or functions in place and captures, so
 * the edits must come before the call. Failures arrive as text, with an empty string for success,
 * which lets one comparison cover both outcomes. The count of live audio accessors is the shared
 * state to watch: it must be back at zero after success and failure alike. Further tests cover the
 * binding itself, with its active tab, theme colours and reference count.
 */
#include "ReaperFixture.h"

#include <cmath>

using namespace crv;
using namespace crv::test;

namespace
{
    // The texts are compared whole, so a change of wording in the capture code has to be repeated
    // here. They stand in the order in which capture makes its checks.
    const std::string unavailable = "REAPER item capture is unavailable. Use ARA or the reference sidechain.";
    const std::string fewerThanTwo = "Select overlapping dialogue items on at least two microphone tracks.";
    const std::string noAudioTake = "Select audio items with active file-backed takes.";
    const std::string unsupportedTake = "Use ungrouped, unlocked, non-looped mono/stereo takes at normal rate, "
                                        "without take FX, envelopes or stretch markers.";
    const std::string wrapped = "Render reversed or section-based sources to a normal take before alignment.";
    const std::string badFormat = "Unsupported channel count, sample rate or clip duration (maximum ten minutes per clip).";
    const std::string tooLarge = "Selection exceeds the 512 MB native capture limit. Work in smaller batches.";
    const std::string polarity = "Normalize existing track polarity before capture.";
    const std::string noAccessor = "Could not open item audio accessor.";
    const std::string readError = "Could not read source audio.";
    const std::string nonFinite = "Source audio contains non-finite samples.";

    // Two valid, selected items, a mono boom and a stereo lav, each 4800 frames or 0.1 s long at
    // 48 kHz. A test breaks one thing at a time from this state, and an unmodified scene captures
    // without failure.
    struct CaptureTest : ReaperFixture
    {
        // The two noise seeds differ, so audio read from the wrong item would not match.
        CaptureTest()
        {
            bindHost();
            boom = &addItem ("Boom", noise (1, 4800, 0.2f, 1), 48000.0, 1.0);
            lav = &addItem ("Lav", noise (2, 4800, 0.2f, 2), 48000.0, 1.0);
        }

        // Gives the message of the failure, or an empty string when capture succeeds. The captured
        // items are dropped; tests that need them call captureSelectedItems themselves.
        std::string captureFailure() { return failureOf ([&] { itemCapture.captureSelectedItems(); }); }

        // The fake's own items, not copies: writing to their values or to the active take changes
        // what the next capture reads.
        FakeReaper::Item* boom = nullptr;
        FakeReaper::Item* lav = nullptr;
    };
}

TEST_F (CaptureTest, ReadsEveryItemIntoAClipWithItsSnapshot)
{
    // At 48 kHz the offset of 0.02 s is 960 frames and the length of 0.05 s is 2400, so the clip
    // must hold source frames 960 to 3359 of 4800.
    boom->activeTake->values["D_STARTOFFS"] = 0.02;
    boom->values["D_LENGTH"] = 0.05;
    boom->values["D_FADEINLEN"] = 0.01;
    lav->activeTake->nullName = true;
    lav->activeTake->values["D_PAN"] = -0.25;

    const auto items = itemCapture.captureSelectedItems();
    ASSERT_EQ (items.size(), 2u);
    // Reading opens an accessor on each take; none may outlive the capture, even while the
    // captured items are still held.
    EXPECT_EQ (reaper.liveAccessors, 0);

    const auto& first = items[0];
    EXPECT_EQ (first.project, handle<ReaProject> (project));
    EXPECT_EQ (first.item, handle<MediaItem> (boom));
    EXPECT_EQ (first.take, handle<MediaItem_Take> (boom->activeTake));
    EXPECT_EQ (first.sourcePath, folder.getChildFile ("Boom.wav").getFullPathName());
    // Empty means that no correction is in the take. Apply fills it in later, and revert relies on
    // it.
    EXPECT_TRUE (first.appliedPath.isEmpty());
    EXPECT_EQ (first.position, 1.0);
    EXPECT_EQ (first.length, 0.05);
    EXPECT_EQ (first.startOffset, 0.02);
    EXPECT_EQ (first.takeVolume, 1.0);
    EXPECT_EQ (first.sourceSize, folder.getChildFile ("Boom.wav").getSize());
    EXPECT_EQ (first.sourceModified, folder.getChildFile ("Boom.wav").getLastModificationTime().toMilliseconds());
    // The properties are compared as an ordered list of name and value pairs, so reordering them
    // in the capture code fails here even when all values are right.
    const CapturedItem::Properties itemProperties { { "D_VOL", 1.0 }, { "D_FADEINLEN", 0.01 }, { "D_FADEOUTLEN", 0.0 },
                                                    { "D_FADEINLEN_AUTO", 0.0 }, { "D_FADEOUTLEN_AUTO", 0.0 },
                                                    { "B_MUTE", 0.0 }, { "B_LOOPSRC", 0.0 } };
    EXPECT_EQ (first.itemProperties, itemProperties);
    const CapturedItem::Properties takeProperties { { "D_VOL", 1.0 }, { "D_PAN", 0.0 }, { "D_PLAYRATE", 1.0 },
                                                    { "D_PITCH", 0.0 }, { "I_CHANMODE", 0.0 } };
    EXPECT_EQ (first.takeProperties, takeProperties);
    // Index 1 is D_PAN, by the order of the list above.
    EXPECT_EQ (items[1].takeProperties[1].second, -0.25);

    const auto& clip = *first.clip;
    // The id is the take's address in hexadecimal without padding. Results are matched to captured
    // items by this id, so it has to be the same for every capture of the same take.
    EXPECT_EQ (clip.id, juce::String::toHexString ((juce::int64) reinterpret_cast<juce::pointer_sized_uint> (boom->activeTake)));
    EXPECT_FALSE (clip.id.startsWith ("0"));
    EXPECT_EQ (clip.name, "Boom");
    EXPECT_EQ (clip.trackLabel, "1  Boom");
    EXPECT_EQ (clip.position, 1.0);
    EXPECT_EQ (clip.sampleRate, 48000.0);
    EXPECT_EQ (clip.sourceOffset, 0.02);
    ASSERT_EQ (clip.audio.getNumChannels(), 1);
    ASSERT_EQ (clip.audio.getNumSamples(), 2400);
    // The same seed and size give the same noise again, so the expected samples need no second
    // read of the file. The comparison is exact: capture may not resample, scale or dither.
    const auto source = noise (1, 4800, 0.2f, 1);
    for (int i = 0; i < 2400; ++i)
        ASSERT_EQ (clip.audio.getSample (0, i), source.getSample (0, 960 + i)) << i;   // from the 20 ms offset

    EXPECT_EQ (items[1].clip->name, "Dialogue");   // REAPER gave no take name
    EXPECT_EQ (items[1].clip->trackLabel, "2  Lav");
    EXPECT_EQ (items[1].clip->audio.getNumChannels(), 2);

    // The same take captured again keeps its identity.
    EXPECT_EQ (itemCapture.captureSelectedItems()[0].clip->id, clip.id);
}

TEST_F (CaptureTest, FailsWithTheFirstProblemInCaptureOrder)
{
    // Each row adds its problem to those of the rows below it, so each message also proves that
    // its check comes before all later ones. The accessor must be gone after every failure.
    auto nanFile = wavFile ("nan.wav", [] { auto b = noise (1, 4800, 0.2f, 3); b.setSample (0, 4000, std::nanf ("")); return b; }(), 48000.0);
    // Made before the table because its first row needs a second project to switch to; adding it
    // leaves the fixture's project active.
    auto* other = &reaper.addProject (folder.getChildFile ("other"));

    struct Row
    {
        std::string message;
        std::function<void()> introduce;
    };
    // The size row stays inside the format limits, 600 s and 384000 Hz, so that the earlier format
    // check passes: one channel of 230400000 four-byte samples is 921600000 bytes, above
    // 536870912. The format row then raises the length to 600.001 s and hides it.
    const std::vector<Row> rows {
        { unavailable, [&] { reaper.setActiveProject (*other); } },
        { fewerThanTwo, [&] { lav->values["B_UISEL"] = 0.0; } },
        { "Host API unavailable: GetSelectedMediaItem", [&] { reaper.removeFunction ("GetSelectedMediaItem"); } },
        { noAudioTake, [&] { boom->activeTake->midi = true; } },
        { unsupportedTake, [&] { boom->values["C_LOCK"] = 1.0; } },
        { wrapped, [&] { boom->activeTake->source->parent = lav->activeTake->source; } },
        { badFormat, [&] { boom->values["D_LENGTH"] = 600.001; } },
        { tooLarge, [&] { boom->values["D_LENGTH"] = 600.0; boom->activeTake->source->rate = 384000; } },
        { polarity, [&] { boom->track->values["B_PHASE"] = 1.0; } },
        { noAccessor, [&] { reaper.failAccessorCreation = true; } },
        { readError, [&] { reaper.accessorOverride = [] (int) { return -1; }; } },
        { nonFinite, [&] { boom->activeTake->source = reaper.createSource (nanFile.getFullPathName()); } },
    };

    // Runs from the last row to the first and undoes nothing in between. The first pass has the
    // non-finite sample alone; the second adds a failing read, which must now win; the last pass
    // has all twelve problems at once and must report the inactive project.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
    {
        SCOPED_TRACE (row->message);
        row->introduce();
        EXPECT_EQ (captureFailure(), row->message);
        EXPECT_EQ (reaper.liveAccessors, 0);
    }
}

// Each row changes the lav, the second item, while the boom stays valid, so one unsuitable take is
// enough to refuse the whole selection.
TEST_F (CaptureTest, RefusesEveryUnsupportedTakeSetting)
{
    struct Row
    {
        const char* what;
        std::function<void (FakeReaper::Item&)> set;
        bool accepted;
    };
    // Every comparison with NaN except != is false. A volume check written as "refuse when <= 0"
    // would let NaN through, which is why the lock, play rate and volume rows each try it.
    const double nan = std::nan ("");
    // The two play rates near 1 bracket the tolerance: a deviation of 0.0000000005 is accepted and
    // one of 0.000001 is refused. Any positive finite volume such as 0.5 is fine, since it is
    // recorded in the snapshot.
    const std::vector<Row> rows {
        { "no source file", [&] (auto& i) { i.activeTake->source->path = {}; }, false },
        { "locked", [] (auto& i) { i.values["C_LOCK"] = 1.0; }, false },
        { "lock NaN", [&] (auto& i) { i.values["C_LOCK"] = nan; }, false },
        { "grouped", [] (auto& i) { i.values["I_GROUPID"] = 3.0; }, false },
        { "looped source", [] (auto& i) { i.values["B_LOOPSRC"] = 1.0; }, false },
        { "play rate 1.000001", [] (auto& i) { i.activeTake->values["D_PLAYRATE"] = 1.000001; }, false },
        { "play rate 1.0000000005", [] (auto& i) { i.activeTake->values["D_PLAYRATE"] = 1.0000000005; }, true },
        { "play rate NaN", [&] (auto& i) { i.activeTake->values["D_PLAYRATE"] = nan; }, false },
        { "pitch", [] (auto& i) { i.activeTake->values["D_PITCH"] = 0.5; }, false },
        { "channel mode", [] (auto& i) { i.activeTake->values["I_CHANMODE"] = 2.0; }, false },
        { "take volume -1", [] (auto& i) { i.activeTake->values["D_VOL"] = -1.0; }, false },
        { "take volume 0", [] (auto& i) { i.activeTake->values["D_VOL"] = 0.0; }, false },
        { "take volume NaN", [&] (auto& i) { i.activeTake->values["D_VOL"] = nan; }, false },
        { "take volume 0.5", [] (auto& i) { i.activeTake->values["D_VOL"] = 0.5; }, true },
        { "stretch markers", [] (auto& i) { i.activeTake->stretchMarkers = 1; }, false },
        { "take envelopes", [] (auto& i) { i.activeTake->envelopes = 1; }, false },
        { "take FX", [] (auto& i) { i.activeTake->fx = 1; }, false },
        { "item muted (not a capture condition)", [] (auto& i) { i.values["B_MUTE"] = 1.0; }, true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // The copied take holds a pointer to its source, not the source itself, so the path that
        // the first row clears has to be saved on its own.
        const auto saved = *lav->activeTake;
        const auto savedValues = lav->values;
        const auto savedPath = lav->activeTake->source->path;
        row.set (*lav);

        EXPECT_EQ (captureFailure(), row.accepted ? std::string() : unsupportedTake);

        // Puts back everything a row may have changed, so that each row is judged alone. A new row
        // that touches another field needs a line here as well.
        lav->activeTake->values = saved.values;
        lav->activeTake->stretchMarkers = saved.stretchMarkers;
        lav->activeTake->envelopes = saved.envelopes;
        lav->activeTake->fx = saved.fx;
        lav->values = savedValues;
        lav->activeTake->source->path = savedPath;
    }
}

// The accepted ranges include both ends for the rate, 8000 to 384000 Hz, and for the channels, 1
// to 2. The length must be above zero and may be exactly 600 s.
TEST_F (CaptureTest, ChecksFormatAndDurationAtTheirLimits)
{
    struct Row
    {
        int channels, rate;
        double length;
        bool accepted;
    };
    const Row rows[] = {
        { 1, 8000, 600.0, true }, { 1, 8000, 600.001, false }, { 1, 8000, 0.0, false }, { 1, 8000, -1.0, false },
        { 1, 7999, 1.0, false }, { 2, 384000, 1.0, true }, { 1, 384001, 1.0, false },
        { 3, 48000, 1.0, false }, { 0, 48000, 1.0, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.channels) + " ch, " + juce::String (row.rate) + " Hz, " + juce::String (row.length, 3) + " s");
        auto& source = *lav->activeTake->source;
        // These are the figures the fake source reports, not those of the file behind it, so no
        // odd WAV files are needed. The length is not saved because every row sets it.
        const auto saved = std::make_pair (source.channels, source.rate);
        source.channels = row.channels;
        source.rate = row.rate;
        lav->values["D_LENGTH"] = row.length;

        EXPECT_EQ (captureFailure(), row.accepted ? std::string() : badFormat);
        std::tie (source.channels, source.rate) = saved;
    }
}

TEST_F (CaptureTest, ClipsHoldCeilOfRateTimesLengthFrames)
{
    // The part frame counts as a whole one. Rounding down would give 4800 and cut off the end of
    // the item.
    lav->values["D_LENGTH"] = 0.10001;   // 4800.48 frames
    const auto items = itemCapture.captureSelectedItems();
    EXPECT_EQ (items[1].clip->audio.getNumSamples(), 4801);
}

TEST_F (CaptureTest, TheWholeSelectionIsLimitedTo512MiBOfSamples)
{
    // Two stereo items at 65536 Hz: 512 s each is exactly 536870912 bytes in all; one more
    // frame is refused before its buffer is made. The files are short: the accessor reports no
    // audio past their end, which captures as silence.
    for (auto* item : { boom, lav })
    {
        // The item's address makes the two file names different. Each file holds one second, 65536
        // frames, of the 512 s asked for.
        item->activeTake->source = reaper.createSource (wavFile (juce::String ((juce::pointer_sized_int) item) + ".wav",
                                                                 noise (2, 65536, 0.1f, 5), 65536.0).getFullPathName());
        item->values["D_LENGTH"] = 512.0;
    }
    // 65536 is a power of two, so this length is exact in a double and gives 33554433 frames with
    // no rounding. The extra stereo frame takes the total 8 bytes over the limit.
    lav->values["D_LENGTH"] = 512.0 + 1.0 / 65536.0;
    EXPECT_EQ (captureFailure(), tooLarge);

    lav->values["D_LENGTH"] = 512.0;
    {
        const auto items = itemCapture.captureSelectedItems();
        ASSERT_EQ (items.size(), 2u);
        // 512 s times 65536 Hz. The last frame lies far past the one second of audio and must be
        // zero, while frame 100 lies inside it and must not be.
        EXPECT_EQ (items[1].clip->audio.getNumSamples(), 33554432);
        EXPECT_EQ (items[1].clip->audio.getSample (1, 33554431), 0.0f);
        EXPECT_NE (items[1].clip->audio.getSample (1, 100), 0.0f);
    }
    EXPECT_EQ (reaper.liveAccessors, 0);
}

// A read that reports no audio is not an error, unlike the -1 of the read failure: its block stays
// silent and the reading goes on with the next one.
TEST_F (CaptureTest, ABlockWithoutAudioBecomesSilence)
{
    lav->activeTake->source = reaper.createSource (wavFile ("long.wav", noise (1, 100000, 0.3f, 9), 48000.0).getFullPathName());
    lav->values["D_LENGTH"] = 100000.0 / 48000.0;
    // Calls count from 0. The boom's 4800 frames take call 0, the lav's first 32768 frames call 1,
    // and frames 32768 to 65535 call 2. For the other calls -100 leaves the accessor's normal
    // result in place.
    reaper.accessorOverride = [] (int call) { return call == 2 ? 0 : -100; };   // the lav's second block

    const auto items = itemCapture.captureSelectedItems();
    const auto& audio = items[1].clip->audio;
    const auto source = noise (1, 100000, 0.3f, 9);
    for (int i = 0; i < 100000; ++i)
        ASSERT_EQ (audio.getSample (0, i), (i >= 32768 && i < 65536) ? 0.0f : source.getSample (0, i)) << i;
}

TEST_F (CaptureTest, OnlyTheInstanceInTheActiveProjectTabCaptures)
{
    auto& second = reaper.addProject (folder.getChildFile ("second"));
    auto& track = reaper.addTrack (second, "Second boom");
    reaper.addItem (track, folder.getChildFile ("Boom.wav"), 0.0);
    reaper.addItem (reaper.addTrack (second, "Second lav"), folder.getChildFile ("Lav.wav"), 0.0);

    // Two hosts bound to different projects of the same REAPER. Which one may capture depends on
    // the active tab alone and is asked anew each time, so switching the tab swaps the answers
    // without binding again.
    ReaperHost secondInstance;
    secondInstance.bind (reaper.hostFor (second));

    EXPECT_TRUE (host.isAvailable());
    EXPECT_FALSE (secondInstance.isAvailable());
    EXPECT_EQ (failureOf ([&] { ReaperItemCapture (secondInstance).captureSelectedItems(); }), unavailable);
    EXPECT_EQ (captureFailure(), "");

    reaper.setActiveProject (second);
    EXPECT_FALSE (host.isAvailable());
    EXPECT_EQ (captureFailure(), unavailable);
    const auto items = ReaperItemCapture (secondInstance).captureSelectedItems();
    ASSERT_EQ (items.size(), 2u);
    // Track numbers count within the project, so the second project's first track is again number
    // 1.
    EXPECT_EQ (items[0].clip->trackLabel, "1  Second boom");
}

TEST_F (CaptureTest, MissingFunctionsAreNamed)
{
    for (const char* name : { "GetActiveTake", "TakeIsMIDI", "GetMediaSourceFileName", "GetMediaSourceSampleRate",
                              "GetTrackName", "GetTakeName", "CreateTakeAudioAccessor", "DestroyAudioAccessor",
                              "GetAudioAccessorSamples" })
    {
        SCOPED_TRACE (name);
        // A new fake for every name, so that exactly one function is missing each time. The audio
        // files are those the fixture has already written.
        FakeReaper fresh;
        auto& p = fresh.addProject (folder);
        fresh.addItem (fresh.addTrack (p, "A"), folder.getChildFile ("Boom.wav"), 0.0);
        fresh.addItem (fresh.addTrack (p, "B"), folder.getChildFile ("Lav.wav"), 0.0);
        fresh.removeFunction (name);
        ReaperHost bound;
        bound.bind (fresh.hostFor (p));

        EXPECT_EQ (failureOf ([&] { ReaperItemCapture (bound).captureSelectedItems(); }), std::string ("Host API unavailable: ") + name);
        // Matters most for DestroyAudioAccessor: had an accessor been created before that function
        // was looked up, nothing could release it. All functions must be found before the first
        // accessor is opened.
        EXPECT_EQ (fresh.liveAccessors, 0);
    }
}

TEST_F (CaptureTest, UnreadableOrTruncatedSourcesAreRefusedOrReadAsFarAsTheyGo)
{
    // A file that is not audio: REAPER's source has no channels and no rate.
    auto text = folder.getChildFile ("notes.wav");
    text.replaceWithText ("not audio at all");
    lav->activeTake->source = reaper.createSource (text.getFullPathName());
    EXPECT_EQ (captureFailure(), badFormat);

    // A WAV cut short: what is there is read, the rest is silence.
    auto whole = wavFile ("whole.wav", noise (1, 48000, 0.2f, 4), 48000.0);
    juce::MemoryBlock bytes;
    whole.loadFileAsData (bytes);
    auto cut = folder.getChildFile ("cut.wav");
    // The header still promises 48000 frames, but only about half of them are in the file. Frame
    // 10 must therefore match the noise and frame 47999 must be silent.
    cut.replaceWithData (bytes.getData(), bytes.getSize() / 2);
    lav->activeTake->source = reaper.createSource (cut.getFullPathName());
    lav->values["D_LENGTH"] = 1.0;

    const auto items = itemCapture.captureSelectedItems();
    const auto& audio = items[1].clip->audio;
    EXPECT_EQ (audio.getNumSamples(), 48000);
    EXPECT_EQ (audio.getSample (0, 47999), 0.0f);
    EXPECT_EQ (audio.getSample (0, 10), noise (1, 48000, 0.2f, 4).getSample (0, 10));
}

TEST_F (CaptureTest, UnboundHostIsUnavailableAndAnswersTheFallbackColour)
{
    ReaperHost unbound;
    EXPECT_FALSE (unbound.isAvailable());
    EXPECT_EQ (failureOf ([&] { ReaperItemCapture (unbound).captureSelectedItems(); }), unavailable);
    EXPECT_EQ (unbound.themeColour ("col_main_bg2", juce::Colour (0x12345678)), juce::Colour (0x12345678));
    // With no host to ask, the peak work must return quietly instead of failing with a missing
    // function as capture does.
    EXPECT_NO_THROW (TakeSources (unbound).buildPendingPeaks());
}

TEST_F (CaptureTest, ThemeColoursComeFromReaperOrTheFallback)
{
    // Red 0x10, green 0x20 and blue 0x30 come out as the opaque 0xff102030. The fallback is half
    // transparent, so a result taken from the wrong place shows in the alpha too.
    reaper.themeColours["col_main_bg2"] = 0x00302010;   // native order: blue, green, red
    const juce::Colour fallback (0x80aabbcc);

    EXPECT_EQ (host.themeColour ("col_main_bg2", fallback), juce::Colour (0xff102030));
    EXPECT_EQ (host.themeColour ("no_such_key", fallback), fallback);

    // The colour is still there but can no longer be split into its parts, so the fallback is
    // returned rather than a value with red and blue swapped.
    reaper.removeFunction ("ColorFromNative");
    EXPECT_EQ (host.themeColour ("col_main_bg2", fallback), fallback);
}

TEST_F (CaptureTest, BindingQueriesTheContextOnceAndReleasesOnDestruction)
{
    const int before = reaper.referenceCount (*project);   // the fixture's host holds one already
    {
        ReaperHost another;
        // Binding to no context leaves the host unbound but usable, and a later bind still works.
        another.bind (nullptr);
        EXPECT_FALSE (another.isBound());
        another.bind (reaper.hostFor (*project));
        // A second bind to the same context must not take a second reference, or the count would
        // be 2 above its start and one would remain after the destructor.
        another.bind (reaper.hostFor (*project));
        EXPECT_TRUE (another.isBound());
        EXPECT_EQ (reaper.referenceCount (*project), before + 1);
    }
    EXPECT_EQ (reaper.referenceCount (*project), before);
}

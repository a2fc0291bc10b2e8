// The ARA document archive: what apply commits survives store and restore into a fresh document
// and plays corrected there; every malformed archive is refused whole and changes nothing.
// Archives are built here byte by byte, independently of the writer.

#include "AraTestSession.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace crv;
using crv::test::AraSession;
using crv::test::pumpUntil;

namespace
{

// A finite, repeatable waveform that peaks at 0.25. The channel number shifts the phase by one
// radian, so the two channels of a stereo segment differ and swapping them would change the bytes.
float sampleAt (int channel, int index) { return (float) (0.25 * std::sin (0.013 * index + channel)); }

/** One segment as the archive lays it out, every field free to hold a bad value. */
struct Segment
{
    // The defaults describe a valid correction for the lavalier of TwoTracks: it begins at 0.25 s,
    // where the region starts in its modification, and 4410 samples at 44100 Hz last 0.1 s.
    double start = 0.25, rate = 44100.0;
    int32_t channels = 1, samples = 4410;
    int32_t audioSamples = -1;             // samples actually written per channel; -1: `samples`
    std::function<float (int, int)> sample = sampleAt;
};

// What the archive holds for one modification. Left at its defaults it is a valid entry for the
// lavalier with one segment, which is why tests can write Entry {} where they expect exactly that
// correction.
struct Entry
{
    std::string id = "mod-lav";
    std::optional<int32_t> count;          // the number of segments unless set
    std::vector<Segment> segments { Segment {} };
};

// A default Archive is valid and restorable. Tests spoil or replace single fields of it; the
// counts are separate from the vectors so that the header can claim more or fewer items than
// really follow.
struct Archive
{
    int32_t tag = 0x43524131;
    std::optional<int32_t> count;
    std::vector<Entry> entries { Entry {} };
    // Bytes dropped from the end. It must not exceed the size of the archive, because bytes()
    // subtracts it from an unsigned size.
    int cutBytes = 0;

    // Writes tag and entry count, then per entry the ID with its terminating zero and the segment
    // count, then per segment a 24-byte header (two doubles, two ints) and the samples as 32-bit
    // floats, one channel after the other. A default archive takes 8 + 8 + 4 + 24 + 17640 = 17684
    // bytes.
    juce::MemoryBlock bytes() const
    {
        juce::MemoryOutputStream out;
        out.writeInt (tag);
        out.writeInt (count.value_or ((int32_t) entries.size()));
        for (const auto& e : entries)
        {
            out.write (e.id.c_str(), e.id.size() + 1);
            out.writeInt (e.count.value_or ((int32_t) e.segments.size()));
            for (const auto& s : e.segments)
            {
                out.writeDouble (s.start);
                out.writeDouble (s.rate);
                out.writeInt (s.channels);
                out.writeInt (s.samples);
                // The header keeps the claimed number while the loop writes another one, so a case
                // can announce millions of samples without producing them. A negative sample count
                // or zero channels simply writes no audio.
                const int written = s.audioSamples >= 0 ? s.audioSamples : s.samples;
                for (int ch = 0; ch < s.channels; ++ch)
                    for (int i = 0; i < written; ++i)
                        out.writeFloat (s.sample (ch, i));
            }
        }
        auto block = out.getMemoryBlock();
        block.setSize (block.getSize() - (size_t) cutBytes);
        return block;
    }
};

Segment segmentOf (double start, double rate = 44100.0, int32_t channels = 1, int32_t samples = 4410)
{
    Segment s;
    s.start = start;
    s.rate = rate;
    s.channels = channels;
    s.samples = samples;
    return s;
}

Entry entryOf (const std::string& id, std::vector<Segment> segments)
{
    Entry e;
    e.id = id;
    e.segments = std::move (segments);
    return e;
}

Archive archiveOf (std::vector<Entry> entries)
{
    Archive a;
    a.entries = std::move (entries);
    return a;
}

// The same samples that bytes() writes for this segment, as a buffer. It lets a test hand a
// correction to the processor and compare the stored archive with one built here.
juce::AudioBuffer<float> segmentAudio (const Segment& s)
{
    juce::AudioBuffer<float> audio (s.channels, s.samples);
    for (int ch = 0; ch < s.channels; ++ch)
        for (int i = 0; i < s.samples; ++i)
            audio.setSample (ch, i, s.sample (ch, i));
    return audio;
}

/** A boom and a lavalier region, each on its own sequence at 1 s; lavalier region covers
    modification time 0.25 .. 0.75 s. */
struct TwoTracks : AraSession
{
    // The two noises differ, so playing the wrong source shows up as a difference. The same
    // arguments give the same noise again, which the first test uses to rebuild the lavalier
    // without a session.
    juce::AudioBuffer<float> boom = test::noise (1, 44100, 0.4f, 3), lav = test::noise (1, 44100, 0.4f, 4);

    TwoTracks()
    {
        // Open until the constructor returns, so all sequences, sources, modifications and regions
        // are added within one edit of the document.
        const test::AraHost::EditCycle cycle (host);
        const int seqBoom = host.addSequence ("Boom"), seqLav = host.addSequence ("Lavalier");
        host.addRegion (host.addModification (host.addSource (boom, 44100.0, "src-boom"), "mod-boom"), seqBoom, { 0.25, 0.5, 1.0 });
        host.addRegion (host.addModification (host.addSource (lav, 44100.0, "src-lav"), "mod-lav"), seqLav, { 0.25, 0.5, 1.0 });
    }

    /** The lavalier region's part of 0.5 s of playback from 1 s. */
    juce::AudioBuffer<float> lavalierPart()
    {
        // Both regions play at the same time, so the render is their sum. The boom's contribution
        // is subtracted from its sample 11025 on (0.25 s at 44100 Hz), in both output channels, as
        // the mono source plays in each. This needs a session prepared at 44100 Hz.
        auto out = render (1.0, 22050);
        out.addFrom (0, 0, boom, 0, 11025, 22050, -1.0f);
        out.addFrom (1, 0, boom, 0, 11025, 22050, -1.0f);
        return out;
    }
};

// Compares channel 0 only, a from its first sample and b from bFrom. Callers pass bFrom 11025 for
// the whole source take and 0 for audio that already starts at the region.
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int bFrom, int count)
{
    float worst = 0.0f;
    for (int i = 0; i < count; ++i)
        worst = std::max (worst, std::abs (a.getSample (0, i) - b.getSample (0, bFrom + i)));
    return worst;
}

// Comparing the optionals directly would call two failed stores equal. Here a missing archive on
// either side counts as a difference, so a store that fails cannot pass as "unchanged".
bool sameBytes (const std::optional<juce::MemoryBlock>& a, const std::optional<juce::MemoryBlock>& b)
{
    return a.has_value() && b.has_value() && *a == *b;
}

} // namespace

TEST (AraArchive, AppliedCorrectionsSurviveStoreAndRestoreIntoAFreshDocument)
{
    const Segment segment;
    const auto corrected = segmentAudio (segment);
    // The lavalier region from 1 s: the corrected 0.1 s, then its source again.
    juce::AudioBuffer<float> expected (1, 22050);
    // The order matters: the source fills all 22050 samples first, then the correction overwrites
    // the first 4410. The region is longer than its correction, and past the end of the correction
    // the source must be heard.
    expected.copyFrom (0, 0, test::noise (1, 44100, 0.4f, 4), 0, 11025, 22050);
    expected.copyFrom (0, 0, corrected, 0, 0, corrected.getNumSamples());
    std::optional<juce::MemoryBlock> stored;
    {
        // The first document lives only in this block. Just the stored bytes leave it, so nothing
        // but the archive can carry the correction into the second document.
        TwoTracks first;
        first.bindAndPrepare();
        first.processor->capture (true);
        ASSERT_EQ (first.processor->getClips().size(), 2u) << first.processor->getStatus();
        AlignmentResult result;
        // Clips come in the order of the sequences: 0 is the boom, 1 the lavalier. The size check
        // above has to come first, as it guards this index.
        result.target = first.processor->getClips()[1];
        result.rendered.makeCopyOf (corrected);
        ProcessorTestAccess::setResults (*first.processor, { std::move (result) });

        // The preview is stored while it is in force. Both modifications still get an entry, with
        // zero segments each, since nothing has been committed yet.
        first.processor->audition (true);
        EXPECT_EQ (first.host.store(), std::optional<juce::MemoryBlock> (archiveOf ({ entryOf ("mod-boom", {}), entryOf ("mod-lav", {}) }).bytes()))
            << "an audition is never stored";

        first.processor->apply();
        ASSERT_TRUE (first.processor->isApplied()) << first.processor->getStatus();
        stored = first.host.store();
    }
    ASSERT_TRUE (stored.has_value());
    // The default Entry matches because the segment starts at the region's start in the
    // modification, 0.25 s, and carries the 4410 rendered samples at the source's rate.
    EXPECT_EQ (*stored, archiveOf ({ entryOf ("mod-boom", {}), Entry {} }).bytes())
        << "the archive's layout, byte for byte";

    // The project reopens: a fresh document with the same persistent IDs restores the archive,
    // and the processor's timer finds the restored corrections.
    TwoTracks reopened;
    reopened.bindAndPrepare();
    // A control: the fresh document plays the plain source, so the corrected playback further down
    // can only come from the restore.
    EXPECT_LT (maxDifference (reopened.lavalierPart(), reopened.lav, 11025, 22050), 1e-5f) << "before restore";
    ASSERT_TRUE (reopened.host.restore (*stored));
    ASSERT_TRUE (pumpUntil ([&] { return reopened.processor->isApplied(); }, 2000));
    EXPECT_EQ (reopened.processor->getSourceMode(), SourceMode::ara);
    EXPECT_TRUE (reopened.processor->isCorrectionActive());
    EXPECT_LT (maxDifference (reopened.lavalierPart(), expected, 0, 22050), 1e-5f) << "plays corrected";
    // Storing what was just restored must give the same bytes, otherwise a project would drift
    // each time it is opened and saved.
    EXPECT_EQ (reopened.host.store(), stored);

    // "Original" plays the source again without touching the committed list; Revert empties it.
    ara::setCorrectionsEnabled (*reopened.processor, false);
    EXPECT_LT (maxDifference (reopened.lavalierPart(), reopened.lav, 11025, 22050), 1e-5f);
    ara::setCorrectionsEnabled (*reopened.processor, true);
    EXPECT_LT (maxDifference (reopened.lavalierPart(), expected, 0, 22050), 1e-5f);
    reopened.processor->revert();
    EXPECT_FALSE (ara::hasStoredCorrections (*reopened.processor));
}

TEST (AraArchive, ARestoreEndsAnAuditionEvenWhereTheArchiveIsSilent)
{
    // A preview of the lavalier was made (still in force, or after "Original") when the host
    // restores an archive that mentions only the boom. The restore switches corrections on; the
    // lavalier must play its source, as the project holds no correction for it.
    for (const bool originalFirst : { false, true })
    {
        SCOPED_TRACE (originalFirst ? "Original before the restore" : "preview in force at the restore");
        TwoTracks document;
        document.bindAndPrepare();
        document.processor->capture (true);
        ASSERT_EQ (document.processor->getClips().size(), 2u) << document.processor->getStatus();
        AlignmentResult preview;
        preview.target = document.processor->getClips()[1];
        // This preview is 22050 samples long and so covers the whole region, any rest of it would
        // be heard in the comparison after the restore.
        preview.rendered = test::noise (1, 22050, 0.2f, 31);
        ProcessorTestAccess::setResults (*document.processor, { std::move (preview) });
        document.processor->audition (true);
        // A lower bound on purpose: if the preview did not really play, the final check would pass
        // without testing anything.
        ASSERT_GT (maxDifference (document.lavalierPart(), document.lav, 11025, 22050), 0.01f) << "the preview plays";
        if (originalFirst)
            document.processor->audition (false);

        ASSERT_TRUE (document.host.restore (archiveOf ({ entryOf ("mod-boom", {}) }).bytes()));
        EXPECT_LT (maxDifference (document.lavalierPart(), document.lav, 11025, 22050), 1e-5f);
    }
}

TEST (AraArchive, MalformedArchivesAreRefusedAndChangeNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::function<void (Archive&)> spoil;
    };
    // Each spoiler gets a fresh valid archive. Examples: at 8000 Hz ten minutes are 4800000
    // samples, so 4800001 is one too many; and without segments the archive has 20 bytes, so
    // cutting 6 ends it after "mod-la", before the ID's terminating zero.
    const Case cases[] = {
        { "wrong tag", [] (Archive& a) { a.tag = 0x43524132; } },
        { "10001 entries", [] (Archive& a) { a.count = 10001; } },
        { "negative entry count", [] (Archive& a) { a.count = -1; } },
        { "10001 segments", [] (Archive& a) { a.entries[0].count = 10001; } },
        { "rate 7999", [] (Archive& a) { a.entries[0].segments[0].rate = 7999.0; } },
        { "rate 384001", [] (Archive& a) { a.entries[0].segments[0].rate = 384001.0; } },
        { "infinite start", [] (Archive& a) { a.entries[0].segments[0].start = std::numeric_limits<double>::infinity(); } },
        { "three channels", [] (Archive& a) { a.entries[0].segments[0].channels = 3; } },
        { "no channels", [] (Archive& a) { a.entries[0].segments[0].channels = 0; } },
        { "more samples than ten minutes", [] (Archive& a) { auto& s = a.entries[0].segments[0]; s.rate = 8000.0; s.samples = 4800001; s.audioSamples = 10; } },
        { "negative samples", [] (Archive& a) { a.entries[0].segments[0].samples = -1; } },
        { "a NaN sample", [nan] (Archive& a) { a.entries[0].segments[0].sample = [nan] (int, int i) { return i == 4000 ? nan : 0.1f; }; } },
        { "truncated audio", [] (Archive& a) { a.cutBytes = 6; } },
        { "truncated in the ID", [] (Archive& a) { a.entries[0].segments.clear(); a.cutBytes = 6; } },
        { "a missing entry", [] (Archive& a) { a.count = 2; } },
        { "over 512 MiB in total", [] (Archive& a)
          {
              // Two channels of 67108864 four-byte samples are exactly 536870912 bytes. At 384000
              // Hz that is about 175 s, so the ten-minute limit does not apply. The default
              // segment before it adds 17640 bytes, which takes the total over the limit. No audio
              // is written for it.
              Segment huge;
              huge.rate = 384000.0;
              huge.channels = 2;
              huge.samples = 67108864;   // 512 MiB by itself; with the first segment one too many
              huge.audioSamples = 0;
              a.entries[0].segments.push_back (huge);
          } },
    };

    TwoTracks document;
    document.bindAndPrepare();
    // It starts at 0.3 s, while the spoiled archives use 0.25 s. If part of a refused archive were
    // taken over, the stored bytes would show it.
    const Segment good = segmentOf (0.3);
    ASSERT_TRUE (document.host.restore (archiveOf ({ entryOf ("mod-lav", { good }) }).bytes()));
    const auto before = document.host.store();
    const auto playedBefore = document.lavalierPart();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Archive archive;
        c.spoil (archive);
        EXPECT_FALSE (document.host.restore (archive.bytes()));
        EXPECT_TRUE (sameBytes (document.host.store(), before));
    }
    EXPECT_LT (maxDifference (document.lavalierPart(), playedBefore, 0, 22050), 1e-7f);
}

TEST (AraArchive, OddButValidArchivesAreAccepted)
{
    TwoTracks document;
    document.bindAndPrepare();

    // An empty segment, and an entry for a modification this document does not have.
    Archive archive;
    // Zero samples make a segment that consists of its 24-byte header only.
    archive.entries[0].segments = { segmentOf (0.25, 44100.0, 1, 0) };
    archive.entries.push_back (entryOf ("mod-from-another-project", { Segment {} }));
    ASSERT_TRUE (document.host.restore (archive.bytes()));

    const auto stored = document.host.store();
    Archive expected;
    // The store lists the document's own modifications, the boom first, although the restored
    // archive did not mention it. The foreign entry is gone, while the empty segment is kept
    // rather than dropped.
    expected.entries = { entryOf ("mod-boom", {}), entryOf ("mod-lav", { segmentOf (0.25, 44100.0, 1, 0) }) };
    EXPECT_EQ (stored, std::optional<juce::MemoryBlock> (expected.bytes()));

    // An archive that leaves a modification out keeps what it had.
    ASSERT_TRUE (document.host.restore (archiveOf ({ entryOf ("mod-boom", {}) }).bytes()));
    EXPECT_EQ (document.host.store(), stored);

    // Stereo at another rate.
    Archive stereo;
    // 4000 samples at 8000 Hz last 0.5 s. The entry replaces the lavalier's earlier list instead
    // of adding to it, so the empty segment must not appear in the next store.
    stereo.entries[0].segments = { segmentOf (0.25, 8000.0, 2, 4000) };
    ASSERT_TRUE (document.host.restore (stereo.bytes()));
    EXPECT_EQ (document.host.store(), std::optional<juce::MemoryBlock> (
        archiveOf ({ entryOf ("mod-boom", {}), stereo.entries[0] }).bytes()));
}

TEST (AraArchive, FuzzedArchivesNeverCrashAndNeverHalfRestore)
{
    TwoTracks document;
    document.bindAndPrepare();

    Archive valid;
    // Very short segments keep the archive at 681 bytes, so random mutations often hit counts, IDs
    // and headers and not just sample values.
    valid.entries[0].segments = { segmentOf (0.25, 44100.0, 1, 64), segmentOf (0.5, 44100.0, 2, 32) };
    valid.entries.push_back (entryOf ("mod-boom", { segmentOf (0.25, 8000.0, 1, 16) }));
    const auto original = valid.bytes();
    ASSERT_TRUE (document.host.restore (original));
    // Taken from a store and not from the original bytes: the original lists the lavalier first,
    // whereas the document stores the boom first.
    const auto baseline = document.host.store();
    ASSERT_TRUE (baseline.has_value());

    // The fixed seed gives the same mutations in each run, so a failing round can be repeated by
    // its number.
    std::mt19937 random (20261214);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 400; ++round)
    {
        auto bytes = original;
        auto* data = static_cast<uint8_t*> (bytes.getData());
        const int mutations = 1 + (int) (random() % 4);
        for (int m = 0; m < mutations; ++m)
        {
            // The modulo needs a non-empty block, which is why the loop is left as soon as a
            // truncation has cut everything away.
            const auto at = random() % bytes.getSize();
            switch (random() % 4)
            {
                case 0: data[at] ^= (uint8_t) (1u << (random() % 8)); break;
                case 1: data[at] = (uint8_t) random(); break;
                case 2: data[at] = 0xff; break;
                // Cuts the archive at a random place, possibly to nothing. The data pointer must
                // be fetched again, as resizing may move the block.
                default: bytes.setSize (at); data = static_cast<uint8_t*> (bytes.getData()); break;
            }
            if (bytes.getSize() == 0)
                break;
        }

        if (document.host.restore (bytes))
        {
            ++accepted;
            // An accepted mutation may have changed the corrections. The original names both
            // modifications, so restoring it replaces everything and the baseline holds again for
            // the next round.
            ASSERT_TRUE (document.host.restore (original));
        }
        else
        {
            ++refused;
            ASSERT_TRUE (sameBytes (document.host.store(), baseline)) << "round " << round;
        }
    }
    // Both bounds guard the test itself: without them a reader that refused everything, or
    // mutations that spoiled nothing, would pass unnoticed.
    EXPECT_GT (refused, 100);
    EXPECT_GT (accepted, 0) << "mutated sample values and starts are still valid archives";
}

TEST (AraArchive, TenMinutesOfStereoCorrectionsTakeAFewHundredHostWrites)
{
    // Every write is a call into the host. Ten minutes of stereo corrections at 48 kHz (230 MB)
    // in one take, in 600 short corrections, or over a hundred takes: a few hundred writes each.
    struct Case
    {
        const char* name;
        int takes, segmentsPerTake;
        double segmentSeconds;
    };
    // Each case adds up to 600 s: 1 x 1 x 600, 1 x 600 x 1 and 100 x 1 x 6. With two channels of
    // four-byte samples at 48 kHz this is 230400000 bytes of audio every time, only divided
    // differently.
    const Case cases[] = {
        { "one ten-minute correction", 1, 1, 600.0 },
        { "600 one-second corrections of one take", 1, 600, 1.0 },
        { "a hundred takes of six seconds", 100, 1, 6.0 },
    };
    constexpr double rate = 48000.0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        AraSession session;
        {
            const test::AraHost::EditCycle cycle (session.host);
            const int sequence = session.host.addSequence ("Lavalier");
            for (int t = 0; t < c.takes; ++t)
            {
                const auto id = juce::String (t);
                // Only 16 samples are handed over, while the source claims 28800000. The
                // corrections are committed directly below, so the take's real audio is not
                // needed.
                const int source = session.host.addLongSource (juce::AudioBuffer<float> (2, 16), rate, "src-" + id, (juce::int64) (rate * 600.0));
                session.host.addRegion (session.host.addModification (source, "mod-" + id), sequence, { 0.0, 1.0, (double) t });
            }
        }
        session.bindAndPrepare (rate);
        auto& document = *dynamic_cast<Document*> (juce::ARADocumentControllerSpecialisation::getSpecialisedDocumentController (
            session.renderer()->getDocumentController()));

        const int samples = (int) (rate * c.segmentSeconds);
        // Starts with the tag and the entry count, four bytes each. The loops add what each
        // segment and each modification takes in the layout of Archive::bytes().
        juce::int64 expectedBytes = 8;
        {
            // The corrections are committed under the document's write lock, and the lock ends
            // with this block, before the store is measured.
            const ScopedDocumentWrite lock (document.documentLock);
            for (auto* source : document.getDocument()->getAudioSources())
                for (auto* modification : source->getAudioModifications())
                {
                    auto segments = std::make_unique<SegmentList>();
                    for (int k = 0; k < c.segmentsPerTake; ++k)
                    {
                        CorrectionSegment segment;
                        segment.start = k * c.segmentSeconds;
                        segment.sampleRate = rate;
                        segment.audio.setSize (2, samples);
                        segment.audio.clear();
                        segments->push_back (std::move (segment));
                        // 24 bytes of header, then two channels of four-byte samples.
                        expectedBytes += 24 + 2 * (juce::int64) samples * 4;
                    }
                    expectedBytes += (juce::int64) modification->getPersistentID().size() + 1 + 4;
                    dynamic_cast<Modification&> (*modification).commit (std::move (segments));
                }
        }

        const auto cost = session.host.storeCost();
        ASSERT_TRUE (cost.has_value());
        EXPECT_EQ (cost->bytes, expectedBytes);
        // One write per sample would be 57600000 calls, and one per header field already 2400 for
        // the 600 short segments. The bound can therefore only be met by gathering small fields
        // and passing audio in large pieces.
        EXPECT_LE (cost->writes, 300);
    }
}

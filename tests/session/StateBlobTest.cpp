// The persisted plug-in state: blobs are built here field by field, independently of the
// writer, then handed to real processors. A malformed blob must change nothing at all; a good
// one restores whole, and an applied sidechain correction replays without capture or analysis.

#include "ProcessorTestAccess.h"
#include "ReplayExpectations.h"
#include "SimulatedHost.h"
#include "StateBlob.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#if defined(_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#else
 #include <sys/mman.h>
#endif

using namespace crv;
using crv::test::pumpTimerTicks;
using crv::test::pumpUntil;

namespace
{

/** Zeroed memory whose pages the system provides only when touched, so a huge blob costs little. */
void* lazyZeroedPages (size_t size)
{
   #if defined(_WIN32)
    // Commit hands out zeroed pages, but physical memory is assigned to a page on first access. A
    // failure returns null, which the caller checks for.
    return ::VirtualAlloc (nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
   #else
    // MAP_NORESERVE asks for no swap to be set aside, so a mapping of almost 2 GiB can succeed on
    // a small machine. mmap reports failure as MAP_FAILED rather than null, so the next line turns
    // that into null and both platforms give the caller one failure value.
    void* pages = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
   #endif
}

// Undoes lazyZeroedPages and needs the same size that was mapped. VirtualFree with MEM_RELEASE
// demands a size of 0 and frees the whole reservation, so the parameter goes unused there, while
// munmap frees exactly the length it is given.
void releasePages (void* pages, [[maybe_unused]] size_t size)
{
   #if defined(_WIN32)
    ::VirtualFree (pages, 0, MEM_RELEASE);
   #else
    ::munmap (pages, size);
   #endif
}


constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

/** Deterministic corrected audio for the blobs of this file. */
float goldenSample (int channel, int index)
{
    // The 1.3 radian offset makes the channels differ from the first sample on: channel 0 starts
    // at 0 and channel 1 at about 0.482. Swapped or duplicated channels therefore show up in a
    // comparison. The sine is computed in double and rounded to float once, so two calls with the
    // same arguments agree bit for bit.
    return (float) (0.5 * std::sin (0.01 * index + 1.3 * channel));
}

/** One result entry of a blob, as its bytes lay it out. */
struct Entry
{
    // A non-empty error makes this a rejected entry: Blob::bytes() then writes the error text and
    // none of the position, rate or audio fields below.
    juce::String error;
    // The position is in seconds, so on a 48 kHz timeline 2.5 means sample 120000.
    double position = 2.5, rate = 48000.0;
    // Signed on purpose: zero and negative counts can be written to the header, and the audio
    // loops then simply write nothing. The defaults give 10 ms of stereo.
    int channels = 2, samples = 480;
    int missingBytes = 0;                 // audio bytes left out at the end of the entry
    float (*sample) (int, int) = goldenSample;
    // Called with references that it fills in. The channel and index must lie inside the entry's
    // audio, because bytes() uses them for an offset without checking. It may be called more than
    // once for one blob, so it has to give the same answer each time.
    std::function<void (int&, int&, float&)> poke;   // (channel, index, value) for a bad sample
    juce::String label = "Target";        // the target's name and track in the details section
};

// The default label matches the second target of makeAppliedSession, so a blob built with this
// entry and a details section can equal that session's saved state byte for byte.
Entry rejectedEntry (const juce::String& error, const juce::String& label = "Target 2")
{
    Entry e;
    e.error = error;
    e.label = label;
    return e;
}

/** A state blob, field by field, with every field free to hold a bad value. */
struct Blob
{
    // The default values of this struct form a valid blob and match the settings, primary track
    // and first target of makeAppliedSession. A test changes one field and knows that nothing else
    // can be the cause of the outcome.
    int32_t magic = 0x43525632, version = 1;
    double range = 50.0;
    uint8_t phase = 1;
    int32_t polarity = -1;
    // A std::string rather than a juce::String, so that byte sequences which are not valid UTF-8
    // reach the blob unchanged.
    std::string primary = "Primary / Reference";   // raw bytes
    uint8_t hasCorrections = 1;
    // Set this to make the announced number of entries disagree with the entries that really
    // follow.
    std::optional<int32_t> count;         // the number of entries unless set
    std::vector<Entry> entries { Entry {} };
    bool details = false;                 // the section after the entries, with no figures
    int32_t detailsVersion = 2;
    // Applied after everything else is written, so it shortens whichever field happens to come
    // last. It must not exceed the size of the blob, since the subtraction in bytes() is unsigned.
    int cutBytes = 0;                     // bytes cut from the end of the whole blob

    // Lays the fields out in order with JUCE's stream, which writes integers and floating-point
    // values in little-endian order and without padding. With no corrections and the default
    // primary the result is 42 bytes: 4 + 4 + 8 + 1 + 4 + 20 + 1.
    juce::MemoryBlock bytes() const
    {
        juce::MemoryOutputStream out;
        out.writeInt (magic);
        out.writeInt (version);
        out.writeDouble (range);
        out.writeByte ((char) phase);
        out.writeInt (polarity);
        // The extra byte is the terminating zero that c_str() guarantees. It marks the end of the
        // name, as no length is stored.
        out.write (primary.c_str(), primary.size() + 1);
        out.writeByte ((char) hasCorrections);

        // Any non-zero flag counts as true, so a value of 2 is still followed by a count and
        // entries. With a zero flag the blob ends here, even if details is set.
        if (hasCorrections != 0)
        {
            out.writeInt (count.value_or ((int32_t) entries.size()));
            for (const auto& e : entries)
            {
                // getNumBytesAsUTF8 leaves out the terminator, hence the + 1. For an accepted
                // entry the empty error becomes a single zero byte, which is what tells it apart
                // from a rejected one.
                out.write (e.error.toRawUTF8(), e.error.getNumBytesAsUTF8() + 1);
                // A rejected entry has nothing after its error, so the next entry or the details
                // section follows directly.
                if (e.error.isNotEmpty())
                    continue;
                out.writeDouble (e.position);
                out.writeDouble (e.rate);
                out.writeInt (e.channels);
                out.writeInt (e.samples);

                // The audio goes to a buffer of its own first, channel after channel, so that one
                // sample can be overwritten and the tail dropped while the header above still
                // announces the full size.
                juce::MemoryOutputStream audio;
                for (int ch = 0; ch < e.channels; ++ch)
                    for (int i = 0; i < e.samples; ++i)
                        audio.writeFloat (e.sample (ch, i));
                juce::MemoryBlock audioBytes (audio.getData(), audio.getDataSize());
                // The size check keeps poke away from an empty buffer, which is what zero or
                // negative channel and sample counts produce.
                if (e.poke && audioBytes.getSize() >= 4)
                {
                    int ch = 0, i = 0;
                    float value = 0.0f;
                    e.poke (ch, i, value);
                    // Samples are stored per channel, not interleaved. Channel 1, index 479 of 480
                    // gives (480 + 479) * 4 = 3836, the last four of the 3840 bytes.
                    const auto offset = ((size_t) ch * (size_t) e.samples + (size_t) i) * 4;
                    std::memcpy (static_cast<char*> (audioBytes.getData()) + offset, &value, 4);
                }
                // missingBytes must not exceed the audio size, because the subtraction is
                // unsigned. With 4 missing, the default entry writes 3836 bytes after announcing
                // 3840.
                out.write (audioBytes.getData(), audioBytes.getSize() - (size_t) e.missingBytes);
            }

            // One record per entry follows, in the same order and including rejected entries.
            // There is no count of its own, so the records are matched to the entries by position.
            if (details)
            {
                out.writeInt (0x43525644);   // "CRVD"
                out.writeInt (detailsVersion);
                // With the label "Target" a version 2 record takes 160 bytes: 71 up to and
                // including the count of points, then 89 for what version 2 added.
                for (const auto& e : entries)
                {
                    // writeString stores UTF-8 with a terminating zero. The same label serves as
                    // name and track because the clips in these tests are expected to save both
                    // with the same text.
                    out.writeString (e.label);   // name
                    out.writeString (e.label);   // track
                    out.writeString ({});        // accepted by
                    for (int k = 0; k < 4; ++k)
                        out.writeDouble (0.0);   // confidence, coverage, level change, rotation
                    out.writeInt (1);            // sign
                    out.writeDouble (0.0);       // comb before
                    out.writeDouble (0.0);       // comb after
                    out.writeInt (0);            // points
                    // A version 1 record ends with the points. The fields below must stay behind
                    // this check, or the next entry's name would be expected in the wrong place.
                    if (detailsVersion < 2)
                        continue;
                    out.writeBool (false);       // worse after
                    out.writeDouble (0.0);       // the take's comb before
                    out.writeDouble (0.0);       // and after
                    out.writeInt (0);            // doubtful stretches
                    out.writeDouble (0.0);       // correlation range
                    out.writeInt (0);            // correlation values
                    // Seven arrays for the spectrum before and seven for the one after, each
                    // written as a length of zero with no values behind it.
                    for (int k = 0; k < 14; ++k)
                        out.writeInt (0);        // the seven arrays of each spectrum
                }
            }
        }

        juce::MemoryBlock block (out.getData(), out.getDataSize());
        // Shrinking a MemoryBlock keeps its front, so the cut takes bytes off the end.
        block.setSize (block.getSize() - (size_t) cutBytes);
        return block;
    }
};

// Goes through the call a host makes to save, so the bytes compared in the tests are the ones a
// project would hold.
juce::MemoryBlock stateOf (Processor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

// The counterpart of stateOf. The processor may hold the restored state until its next timer tick
// before the session shows it, so tests that look at settings or results tick or pump after this
// call.
void restore (Processor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

/** Analyses with a stand-in engine returning render(target) as the corrected audio, then applies. */
void analyseAndApply (Processor& processor, std::function<AlignmentResult (ClipPtr)> result)
{
    // The lambda takes its own copy of result, as the processor keeps the function after this
    // helper has returned.
    ProcessorTestAccess::setAnalysisFunction (processor, [result] (auto&, ClipPtr target, auto&, auto&, auto) { return result (target); });
    processor.analyze();
    // Waits for both conditions, so that apply() has delivered results to work with. A failing
    // ASSERT leaves this helper but not the test that called it; the test then goes on with a
    // processor that has no correction applied.
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }))
        << processor.getStatus();
    processor.apply();
    ASSERT_TRUE (processor.isApplied()) << processor.getStatus();
}

// The track label alone decides the outcome. "Target" gets the golden audio, and any other label
// is rejected with the message the expected blobs repeat. The clip's own samples are not looked
// at.
AlignmentResult goldenResult (ClipPtr target)
{
    AlignmentResult r;
    r.target = target;
    // An error is what marks a result as rejected. The accepted path below leaves it empty.
    if (target->trackLabel != "Target")
    {
        r.error = "Low-confidence timing; no correction applied.";
        return r;
    }
    r.rendered.setSize (2, 480);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 480; ++i)
            r.rendered.setSample (ch, i, goldenSample (ch, i));
    return r;
}

/** A processor holding an applied sidechain correction: a primary and two targets at 2.5 s, the
    first corrected by the golden audio, the second rejected. */
void makeAppliedSession (Processor& processor)
{
    // Each clip gets its own noise seed, so the three differ in content. The golden audio replaces
    // the analysis anyway, so the noise never reaches a saved state.
    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 480, 0.1f, 1), 48000.0, 2.5, "Primary / Reference"),
                                                test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target"),
                                                test::makeClip (test::noise (2, 480, 0.1f, 3), 48000.0, 2.5, "Target 2") });
    // These are the defaults of Blob (range 50, phase on, polarity -1). Changing them here means
    // changing them there, or the comparisons of saved bytes fail.
    processor.setSettings ({ 50.0, true, -1 });
    analyseAndApply (processor, goldenResult);
}

/** What a restore must leave alone when it ignores a blob. */
struct Snapshot
{
    // Reads every item through the processor at construction and takes the saved state along as
    // bytes, so a change that the other fields do not cover still shows in the last comparison of
    // matches().
    explicit Snapshot (Processor& p)
        : settings (p.getSettings()), primary (p.getPrimaryTrack()), clips (p.getClips().size()),
          results (p.getResults().size()), applied (p.isApplied()), active (p.isCorrectionActive()),
          replay (ProcessorTestAccess::playbackResults (p)), state (stateOf (p))
    {
    }

    ::testing::AssertionResult matches (Processor& p) const
    {
        // Takes a second snapshot of the present state and compares field by field, from the most
        // specific to the most general, so that the failure message names the part that changed.
        const Snapshot now (p);
        if (now.settings.range != settings.range || now.settings.phase != settings.phase
            || now.settings.polarity != settings.polarity)
            return ::testing::AssertionFailure() << "settings changed";
        if (now.primary != primary || now.clips != clips || now.results != results)
            return ::testing::AssertionFailure() << "primary, clips or results changed";
        if (now.applied != applied || now.active != active || now.replay != replay)
            return ::testing::AssertionFailure() << "the correction flags or the replay copy changed";
        if (now.state != state)
            return ::testing::AssertionFailure() << "the saved state changed";
        return ::testing::AssertionSuccess();
    }

    AnalysisSettings settings;
    juce::String primary;
    size_t clips, results;
    bool applied, active;
    // Compared as an address and never dereferenced. Replacing the replay copy with another one of
    // equal content therefore counts as a change too.
    const void* replay;
    juce::MemoryBlock state;
};

/** The golden states: as written before the details section, with it, and with the second
    version of its figures (doubtful stretches, the take's comb scores, the views' figures). */
juce::File goldenFile (int generation)
{
    // The generation is used as an index without a check, so it must be 0, 1 or 2.
    // CORVANE_SOURCE_DIR comes from the build, which makes the lookup independent of the working
    // directory.
    static const char* const names[] = { "tests/data/state-v1-applied.bin", "tests/data/state-v1-applied-details.bin",
                                          "tests/data/state-v1-applied-figures.bin" };
    return juce::File (CORVANE_SOURCE_DIR).getChildFile (names[generation]);
}

} // namespace

//==============================================================================
TEST (StateBlob, MalformedBlobsAreIgnoredEntirely)
{
    // Each case starts from a fresh default Blob, which is valid, and spoils it. Whatever refuses
    // the blob must be the change that the case makes.
    struct Case
    {
        const char* name;
        std::function<void (Blob&)> spoil;
    };
    // Many values sit just past a limit. At 8000 Hz, 30 s are 240000 samples, so 240001 is one too
    // many. The foreign magic holds the right four bytes in reverse order. Cutting 2 bytes from a
    // blob without corrections removes the flag and the zero that ends the primary. The 19-byte
    // case cuts 23 of 42 bytes and so ends inside the polarity.
    const Case cases[] = {
        { "range 0.5", [] (Blob& b) { b.range = 0.5; } },
        { "range 150", [] (Blob& b) { b.range = 150.0; } },
        { "range NaN", [] (Blob& b) { b.range = std::nan (""); } },
        { "polarity 2", [] (Blob& b) { b.polarity = 2; } },
        { "count 101", [] (Blob& b) { b.entries.assign (101, rejectedEntry ("rejected")); } },
        { "count -1", [] (Blob& b) { b.count = -1; } },
        { "sample rate 7999", [] (Blob& b) { b.entries[0].rate = 7999.0; } },
        { "sample rate 384001", [] (Blob& b) { b.entries[0].rate = 384001.0; } },
        { "position infinite", [] (Blob& b) { b.entries[0].position = std::numeric_limits<double>::infinity(); } },
        { "three channels", [] (Blob& b) { b.entries[0].channels = 3; } },
        { "no channels", [] (Blob& b) { b.entries[0].channels = 0; } },
        { "no samples", [] (Blob& b) { b.entries[0].samples = 0; } },
        { "more than 30 s of samples", [] (Blob& b) { b.entries[0].rate = 8000.0; b.entries[0].samples = 240001; } },
        { "a NaN sample", [] (Blob& b) { b.entries[0].poke = [] (int& ch, int& i, float& v) { ch = 1; i = 479; v = notANumber; }; } },
        { "an infinite sample", [] (Blob& b) { b.entries[0].poke = [] (int& ch, int& i, float& v) { ch = 0; i = 3; v = -infinity; }; } },
        { "fewer audio bytes than announced", [] (Blob& b) { b.entries[0].missingBytes = 4; } },
        { "a second entry cut short", [] (Blob& b) { b.entries.push_back (Entry {}); b.cutBytes = 1; } },
        { "foreign magic", [] (Blob& b) { b.magic = 0x32565243; } },
        { "version 2", [] (Blob& b) { b.version = 2; } },
        { "primary without its zero byte", [] (Blob& b) { b.hasCorrections = 0; b.cutBytes = 2; } },
        { "a primary in an overlong UTF-8 form", [] (Blob& b) { b.primary = "\xc1\x8bTarget"; } },
        { "a primary that is not UTF-8", [] (Blob& b) { b.primary = "Lav \xe9"; } },
        { "19 bytes", [] (Blob& b) { b.hasCorrections = 0; b.cutBytes = (int) b.bytes().getSize() - 19; } },
    };

    Processor processor;
    makeAppliedSession (processor);
    // Taken once for all cases. The processor is shared as well, so a trace left by one blob also
    // makes the following cases fail.
    const Snapshot before (processor);
    // Without results in place, the check that a refused blob leaves them alone would prove
    // nothing.
    ASSERT_EQ (before.results, 2u);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Blob blob;
        c.spoil (blob);
        restore (processor, blob.bytes());
        // A blob that was wrongly accepted may reach the session only at the tick, so comparing
        // without one could miss it.
        ProcessorTestAccess::tick (processor);
        EXPECT_TRUE (before.matches (processor));
    }

    // Blobs above 256 MiB, real ones: a valid blob at the start of a mapping of that size
    // (untouched pages cost no memory).
    const auto valid = Blob().bytes();
    // The first size is 256 * 1024 * 1024 + 1, one byte above the limit. The second is the largest
    // that the int parameter of setStateInformation can express.
    for (int size : { 268435457, std::numeric_limits<int>::max() })
    {
        SCOPED_TRACE ("size " + juce::String (size));
        void* huge = lazyZeroedPages ((size_t) size);
        ASSERT_NE (huge, nullptr);
        // A valid blob at the front leaves the size as the one reason to refuse. Zeros behind the
        // entries would not be enough, because unknown bytes after them are skipped.
        std::memcpy (huge, valid.getData(), valid.getSize());
        processor.setStateInformation (huge, size);
        // Released before the tick, so the processor must be done with the host's memory when
        // setStateInformation returns.
        releasePages (huge, (size_t) size);
        ProcessorTestAccess::tick (processor);
        EXPECT_TRUE (before.matches (processor));
    }
    // A negative size would turn into a huge one if it were converted to size_t unchecked. The
    // null pointer below comes with a plausible size, so that the pointer itself has to be tested.
    processor.setStateInformation (valid.getData(), -1);
    EXPECT_TRUE (before.matches (processor));
    processor.setStateInformation (nullptr, 64);
    EXPECT_TRUE (before.matches (processor));

    // The well-formed blob the cases started from is taken.
    restore (processor, valid);
    // Also proves that Snapshot notices a restore: the session goes from two results to one. If
    // matches() could not fail, all the checks above would pass for nothing.
    EXPECT_FALSE (before.matches (processor));
}

// The counterpart of the malformed cases: values exactly on a limit must be taken, and what comes
// back must equal the fields that were written.
TEST (StateBlob, LimitsAreInclusive)
{
    struct Case
    {
        const char* name;
        std::function<void (Blob&)> change;
        // Counts accepted entries only. The case with 100 rejected entries restores all of them
        // and still expects 0 here.
        int accepted;   // results that replay
    };
    // 240000 samples at 8000 Hz are exactly 30 s. The non-ASCII primary has characters of two,
    // three and four UTF-8 bytes, so each multi-byte length is covered.
    const Case cases[] = {
        { "range 1", [] (Blob& b) { b.range = 1.0; }, 1 },
        { "range 100", [] (Blob& b) { b.range = 100.0; }, 1 },
        { "polarity 0", [] (Blob& b) { b.polarity = 0; }, 1 },
        { "polarity 1", [] (Blob& b) { b.polarity = 1; }, 1 },
        { "any non-zero byte is true", [] (Blob& b) { b.phase = 7; b.hasCorrections = 2; }, 1 },
        { "100 entries", [] (Blob& b) { b.entries.assign (100, rejectedEntry ("rejected")); }, 0 },
        { "sample rate 8000 with 30 s of samples", [] (Blob& b) { b.entries[0].rate = 8000.0; b.entries[0].samples = 240000; }, 1 },
        { "sample rate 384000, mono", [] (Blob& b) { b.entries[0].rate = 384000.0; b.entries[0].channels = 1; }, 1 },
        { "an empty primary", [] (Blob& b) { b.primary = {}; }, 1 },
        { "a primary beyond ASCII", [] (Blob& b) { b.primary = "Lav \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa4"; }, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Blob blob;
        c.change (blob);
        // A new processor for each case, so a value left by an earlier case cannot pass for a
        // restored one.
        Processor processor;
        restore (processor, blob.bytes());
        ProcessorTestAccess::tick (processor);

        // Exact comparison is right here, because the range is stored as the eight bytes of a
        // double and is not rounded on the way.
        EXPECT_EQ (processor.getSettings().range, blob.range);
        EXPECT_EQ (processor.getSettings().phase, blob.phase != 0);
        EXPECT_EQ (processor.getSettings().polarity, blob.polarity);
        EXPECT_EQ (processor.getPrimaryTrack(), juce::String::fromUTF8 (blob.primary.c_str()));
        ASSERT_EQ (processor.getResults().size(), blob.entries.size());
        EXPECT_EQ (std::count_if (processor.getResults().begin(), processor.getResults().end(),
                                  [] (const AlignmentResult& r) { return r.isAccepted(); }), c.accepted);
        // Holds for the 100 rejected entries too: a restored set of corrections counts as applied
        // even if none of them has audio to play.
        EXPECT_TRUE (processor.isApplied());
    }
}

// Follows a correction through its whole life: saved by one processor, compared with a blob built
// by hand, restored into a second processor, then played before and after the timer has adopted
// it, reverted and applied again.
TEST (StateBlob, AppliedStateRestoresIntoAFreshInstanceAndReplaysAtItsPosition)
{
    Processor original;
    makeAppliedSession (original);
    const auto saved = stateOf (original);

    // The blob as written: header, settings, primary, both entries, then their details.
    Blob expected;
    // Both entries are needed, as the rejected target is saved as well. Their default labels,
    // "Target" and "Target 2", are what the details section has to contain.
    expected.entries = { Entry {}, rejectedEntry ("Low-confidence timing; no correction applied.") };
    expected.details = true;
    EXPECT_EQ (saved, expected.bytes());

    Processor restored;
    // The host runs at the rate of the stored audio, so the correction starts on a whole sample,
    // 2.5 * 48000 = 120000, and can be compared without resampling.
    test::SimulatedHost host (restored, 48000.0);
    host.target = test::noise (2, 48000 * 4, 0.5f, 11);
    host.reference = test::noise (1, 48000 * 4, 0.5f, 12);
    ASSERT_TRUE (host.configure (2, 1, 512));
    // Restored after the host is configured and without a tick, so the checks that follow see what
    // the restore itself has done.
    restore (restored, saved);

    // Before the timer adopts it, the restore is what a save writes, and it already replays.
    EXPECT_EQ (stateOf (restored), saved);
    EXPECT_TRUE (restored.isApplied());
    EXPECT_TRUE (restored.isCorrectionActive());
    EXPECT_EQ (restored.getSourceMode(), SourceMode::sidechain);

    juce::AudioBuffer<float> golden (2, 480);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 480; ++i)
            golden.setSample (ch, i, goldenSample (ch, i));
    // The rendered second runs from 2.0 s to 3.0 s, with the corrected stretch at 120000 to 120480
    // inside it. Uncorrected input lies on both sides, so a replay that starts early or stops late
    // is noticed too.
    const juce::int64 first = 96000, begin = 120000;
    EXPECT_TRUE (test::playsCorrectedStretch (host.render (first, 48000, 441), first, begin, begin + 480,
                                              test::timelineOf (host.target), test::correctionOf (golden, begin)));

    // From here on the session has adopted the restore. The same saved bytes and the same audio
    // are expected once more, so the handover must change neither.
    pumpTimerTicks();
    EXPECT_EQ (restored.getSettings().range, 50.0);
    EXPECT_TRUE (restored.getSettings().phase);
    EXPECT_EQ (restored.getSettings().polarity, -1);
    EXPECT_EQ (restored.getPrimaryTrack(), "Primary / Reference");
    ASSERT_EQ (restored.getResults().size(), 2u);
    // The recordings are not part of the state. The results have to work without them, including
    // the revert and apply further down.
    EXPECT_TRUE (restored.getClips().empty());
    EXPECT_EQ (restored.getResults()[1].error, "Low-confidence timing; no correction applied.");
    EXPECT_EQ (stateOf (restored), saved);
    EXPECT_TRUE (test::playsCorrectedStretch (host.render (first, 48000, 512), first, begin, begin + 480,
                                              test::timelineOf (host.target), test::correctionOf (golden, begin)));

    // Revert then Apply again works on the restored results.
    restored.revert();
    // After the revert the host's input has to come through untouched, also in the stretch that
    // was corrected a moment ago.
    EXPECT_TRUE (test::passesInput (host.render (first, 48000, 512), first, test::timelineOf (host.target)));
    restored.apply();
    EXPECT_TRUE (restored.isApplied());
    EXPECT_EQ (stateOf (restored), saved);
}

TEST (StateBlob, OnlyAnAppliedSidechainCorrectionCarriesAudio)
{
    // REAPER mode applies only with a REAPER to apply into: see ReaperSessionTest.CaptureAnalyzeAuditionApplyAndHostUndo.
   #if JucePlugin_Enable_ARA
    const bool araApplies = false;   // an ARA apply needs a bound document (tests/ara covers it)
   #else
    const bool araApplies = true;    // without the ARA SDK the ARA functions do nothing
   #endif
    // Expected outcome per mode: only the applied sidechain case writes entries and details. All
    // other states end with the zero flag after the primary. Where the ARA case is applied, it
    // shows that being applied is not enough to store audio.
    const struct { SourceMode mode; bool apply; bool carries; } cases[] = {
        { SourceMode::ara, araApplies, false },
        { SourceMode::sidechain, false, false },   // analysed, not applied
        { SourceMode::sidechain, true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("mode " + juce::String ((int) c.mode) + (c.apply ? ", applied" : ", analysed"));
        Processor processor;
        // One primary and one target give one result, which is why the expected blob can keep the
        // single default entry of Blob.
        ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 480, 0.1f, 1), 48000.0, 2.5, "Primary / Reference"),
                                                    test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target") },
                                       c.mode);
        processor.setSettings ({ 50.0, true, -1 });
        ProcessorTestAccess::setAnalysisFunction (processor, [] (auto&, ClipPtr target, auto&, auto&, auto) { return goldenResult (target); });
        processor.analyze();
        ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing() && ! processor.getResults().empty(); }));
        if (c.apply)
            processor.apply();
        // Checked before the state is compared, since the comparison means something only if the
        // processor really is in the situation the case describes.
        ASSERT_EQ (processor.isApplied(), c.apply) << processor.getStatus();

        Blob expected;
        // The flag governs the rest of the blob. When it is 0, bytes() ignores both the default
        // entry and the details setting.
        expected.hasCorrections = c.carries ? 1 : 0;
        expected.details = c.carries;
        EXPECT_EQ (stateOf (processor), expected.bytes());
    }
}

TEST (StateBlob, StateBeforeAnyCaptureRestoresSettingsAndPrimaryOnly)
{
    Processor fresh;
    // Range, phase and polarity all differ from those of makeAppliedSession, so each check after
    // the restore can tell the restored value from the one it replaced.
    fresh.setSettings ({ 100.0, false, 1 });
    fresh.setPrimaryTrack ("Lav B");
    const auto saved = stateOf (fresh);
    Blob expected;
    expected.range = 100.0;
    expected.phase = 0;
    expected.polarity = 1;
    expected.primary = "Lav B";
    expected.hasCorrections = 0;
    // The state must match the hand-built bytes before it is used as input, otherwise the second
    // half would test a blob of unknown content.
    ASSERT_EQ (saved, expected.bytes());

    // Restored over an applied correction: the correction goes silent at once, the session
    // takes the settings and primary at the next tick, and nothing replays.
    Processor busy;
    makeAppliedSession (busy);
    test::SimulatedHost host (busy, 48000.0);
    host.target = test::noise (2, 48000 * 4, 0.5f, 11);
    ASSERT_TRUE (host.configure (2, 1, 512));

    // Loading a state without corrections over an applied one has to take the old correction away,
    // not just leave it unmentioned.
    restore (busy, saved);
    // These checks run before any timer tick. The old audio has to stop with the restore itself,
    // because playback does not wait for the session to catch up.
    EXPECT_FALSE (busy.isApplied());
    EXPECT_FALSE (busy.isCorrectionActive());
    EXPECT_EQ (ProcessorTestAccess::playbackResults (busy), nullptr);
    EXPECT_TRUE (test::passesInput (host.render (96000, 48000, 512), 96000, test::timelineOf (host.target)));

    pumpTimerTicks();
    EXPECT_EQ (busy.getSettings().range, 100.0);
    EXPECT_FALSE (busy.getSettings().phase);
    EXPECT_EQ (busy.getSettings().polarity, 1);
    EXPECT_EQ (busy.getPrimaryTrack(), "Lav B");
    EXPECT_TRUE (busy.getResults().empty());
    EXPECT_TRUE (busy.getClips().empty());
    // After the ticks no earlier playback results may be held any longer, or each restore over a
    // correction would keep its audio in memory.
    EXPECT_EQ (ProcessorTestAccess::playbackKeeperSize (busy), 0u);
    EXPECT_EQ (stateOf (busy), saved);
}

TEST (StateBlob, RestoreMakesARunningAnalysisDropItsResults)
{
    Processor processor;
    ProcessorTestAccess::setClips (processor, { test::makeClip (test::noise (2, 480, 0.1f, 1), 48000.0, 2.5, "Primary / Reference"),
                                                test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target") });
    // Atomic because the analysis function sets it while the test polls it. The function captures
    // it by reference, so the test has to wait for the analysis to end before leaving the scope.
    std::atomic<bool> entered { false };
    ProcessorTestAccess::setAnalysisFunction (processor, [&] (auto&, ClipPtr target, auto&, const std::atomic<bool>& cancel, auto)
    {
        entered = true;
        // Holds the analysis open until the restore cancels it. The loop gives up after 5000
        // sleeps of at least 1 ms each, so a cancel that never arrives becomes a failed check and
        // not a hung test.
        for (int i = 0; i < 5000 && ! cancel; ++i)
            juce::Thread::sleep (1);
        // Returns a usable result even after the cancel. The processor must drop it on its own,
        // which is the behaviour under test.
        return goldenResult (target);
    });
    processor.analyze();
    // The restore must hit an analysis that is really under way. Restoring before the function has
    // been entered would test a different case.
    ASSERT_TRUE (pumpUntil ([&] { return entered.load(); }));

    Blob blob;
    blob.hasCorrections = 0;
    blob.primary = "Restored";
    restore (processor, blob.bytes());
    ASSERT_TRUE (pumpUntil ([&] { return ! processor.isAnalysing(); }));
    pumpTimerTicks();
    // The finished analysis must neither put its results into the session nor overwrite the
    // primary that the restore has set.
    EXPECT_EQ (processor.getStatus(), "Cancelled. Project unchanged.");
    EXPECT_TRUE (processor.getResults().empty());
    EXPECT_EQ (processor.getPrimaryTrack(), "Restored");
}

//==============================================================================
// The files were made by corvane-make-state-golden (tools/make-state-golden).
TEST (StateBlob, GoldenVersion1AppliedStateKeepsRestoring)
{
    for (int generation : { 0, 1, 2 })
    {
        // Generation 0 was saved before the details section existed, so it carries no names and
        // its restored target has an empty track label.
        const bool withDetails = generation > 0;
        SCOPED_TRACE (goldenFile (generation).getFileName());
        juce::MemoryBlock golden;
        ASSERT_TRUE (goldenFile (generation).loadFileAsData (golden)) << goldenFile (generation).getFullPathName();

        Processor processor;
        // 44.1 kHz on purpose: the stored audio is at 48 kHz, so the replay has to convert it.
        test::SimulatedHost host (processor, 44100.0);
        host.target = test::noise (2, 44100 * 4, 0.5f, 11);
        ASSERT_TRUE (host.configure (2, 2, 512));
        // Restores the file's bytes as they are. Checking these fields against older files guards
        // the format itself, which a save and load by the same code could not do.
        restore (processor, golden);
        pumpTimerTicks();

        EXPECT_EQ (processor.getSettings().range, 50.0);
        EXPECT_TRUE (processor.getSettings().phase);
        EXPECT_EQ (processor.getSettings().polarity, -1);
        EXPECT_EQ (processor.getPrimaryTrack(), "Primary / Reference");
        EXPECT_TRUE (processor.isApplied());
        ASSERT_EQ (processor.getResults().size(), 2u);

        const auto& corrected = processor.getResults()[0];
        ASSERT_TRUE (corrected.isAccepted());
        EXPECT_EQ (corrected.target->position, 2.5);
        EXPECT_EQ (corrected.target->sampleRate, 48000.0);
        ASSERT_EQ (corrected.rendered.getNumChannels(), 2);
        ASSERT_EQ (corrected.rendered.getNumSamples(), 480);
        // A small tolerance and not an exact match, because the bytes come from a file and a sine
        // computed by another math library may differ in its last bits.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 480; ++i)
                ASSERT_NEAR (corrected.rendered.getSample (ch, i), goldenSample (ch, i), 1e-6) << ch << ", " << i;
        EXPECT_EQ (processor.getResults()[1].error, "Low-confidence timing; no correction applied.");
        EXPECT_EQ (corrected.target->trackLabel, withDetails ? "Target" : "");

        // Replayed at 2.5 s on a 44.1 kHz host: 441 host samples for the 480 at 48 kHz.
        const auto output = host.render (88200, 44100, 512);
        // Gives the value the ideal sine has at a host sample. 110250 is 2.5 s at 44.1 kHz. Host
        // sample 110250 + 147, for instance, falls on stored index 147 * 48000 / 44100 = 160.
        // Indices between stored samples are evaluated directly and not interpolated.
        const auto resampled = [] (int ch, juce::int64 index)
        {
            const double p = (double) (index - 110250) * 48000.0 / 44100.0;
            return 0.5 * std::sin (0.01 * p + 1.3 * ch);
        };
        EXPECT_TRUE (test::playsCorrectedStretch (output, 88200, 110250, 110250 + 441, test::timelineOf (host.target),
                                                  resampled, 1e-3, 20));
    }
}

//==============================================================================
TEST (StateBlob, RandomMutationsAreIgnoredWholeOrRestoredWhole)
{
    // Valid blobs, each mutated a few times over: bits flipped, bytes set, typical values
    // planted, bytes inserted, cut out or cut off. Whatever a restore does not ignore must come
    // back whole: a save then writes what was read, and restoring that save changes nothing.
    std::vector<juce::MemoryBlock> seeds;
    {
        // Three shapes to mutate: settings alone, one corrected and one rejected entry, and two
        // mono entries. The audio is kept to 48 and 16 samples, so that a random position hits a
        // header field often and not nearly always a sample.
        Blob b;
        b.hasCorrections = 0;
        seeds.push_back (b.bytes());
        b = Blob();
        b.entries[0].samples = 48;
        b.entries.push_back (rejectedEntry ("Low-confidence timing; no correction applied."));
        seeds.push_back (b.bytes());
        b = Blob();
        b.entries[0].channels = 1;
        b.entries[0].samples = 16;
        // The second entry is a copy of the first, so entries have to be read one after the other
        // with audio in between.
        b.entries.push_back (b.entries[0]);
        seeds.push_back (b.bytes());
    }

    constexpr int inputs = 100000;
    const uint32_t seed = 0x5eedb10b;
    // A fixed seed and plain remainders, not the library's distributions: the standard fixes the
    // output of mt19937, so the same inputs come up on every platform and the number in a failure
    // message identifies one of them.
    std::mt19937 random (seed);
    // Returns 0 to n - 1, or 0 when n is 0, which happens once an input has been cut to nothing
    // and would otherwise divide by zero.
    auto below = [&random] (size_t n) { return n == 0 ? (size_t) 0 : (size_t) (random() % n); };

    // Values that random bytes would hardly ever form: small counts, the ends of the int range,
    // and numbers next to the limits that the tests above use.
    const int32_t interesting[] = { 0, 1, -1, 2, 3, 100, 101, 0x7fffffff, (int32_t) 0x80000000, 7999, 240001, 0x7fc00000 };

    // One processor takes all inputs, so each one meets the state its predecessors left behind. An
    // ignored input must preserve exactly that state.
    Processor processor;
    int accepted = 0, ignored = 0;

    for (int n = 0; n < inputs; ++n)
    {
        juce::MemoryBlock input (seeds[below (seeds.size())]);
        // One to four edits, each working on the result of the one before.
        const int edits = 1 + (int) below (4);

        for (int e = 0; e < edits; ++e)
        {
            // Fetched anew for each edit, because inserting, removing and resizing can move the
            // data and change its size.
            auto* bytes = static_cast<uint8_t*> (input.getData());
            const size_t size = input.getSize();
            // May equal the size, so that an insertion can also append. The cases that write in
            // place therefore check the position first.
            const size_t at = below (size + 1);

            switch (below (7))
            {
                case 0: if (at < size) bytes[at] ^= (uint8_t) (1u << below (8)); break;
                case 1: if (at < size) bytes[at] = (uint8_t) random(); break;
                case 2:
                    if (at + 4 <= size)
                    {
                        const auto value = interesting[below (std::size (interesting))];
                        // Copied bytewise, because the position can be unaligned for an int32_t.
                        std::memcpy (bytes + at, &value, 4);
                    }
                    break;
                case 3:
                {
                    uint8_t extra[8];
                    for (auto& x : extra)
                        x = (uint8_t) random();
                    input.insert (extra, 1 + below (8), at);
                    break;
                }
                // Removes 1 to 16 bytes. A range that reaches past the end takes off just the
                // tail.
                case 4: input.removeSection (at, 1 + below (16)); break;
                case 5: input.setSize (below (size + 1)); break;
                default: if (at < size) bytes[at] = 0; break;
            }
        }

        // Both states are read without a tick in between, so the effect of the restore is seen
        // before the timer takes part.
        const auto before = stateOf (processor);
        restore (processor, input);
        const auto after = stateOf (processor);
        // Reads the same bytes directly to learn which of the two outcomes is due: no value means
        // the restore must have left the state as it was.
        const auto content = StateBlob::read (input.getData(), input.getSize());

        if (! content)
        {
            ++ignored;
            ASSERT_EQ (after, before) << "input " << n << " was refused but changed the state";
            continue;
        }

        ++accepted;
        // The contents are compared and not the bytes, as an accepted input can be written in more
        // than one way. A phase byte of 7 comes back as true, and unknown bytes after the entries
        // are skipped.
        const auto reread = StateBlob::read (after.getData(), after.getSize());
        ASSERT_TRUE (reread.has_value()) << "input " << n << ": the save after a restore cannot be read";
        ASSERT_EQ (reread->settings.range, content->settings.range) << n;
        ASSERT_EQ (reread->settings.phase, content->settings.phase) << n;
        ASSERT_EQ (reread->settings.polarity, content->settings.polarity) << n;
        ASSERT_EQ (reread->primaryTrack, content->primaryTrack) << n;
        ASSERT_EQ (reread->corrections.size(), content->corrections.size()) << n;
        for (size_t i = 0; i < content->corrections.size(); ++i)
        {
            const auto& a = reread->corrections[i];
            const auto& b = content->corrections[i];
            ASSERT_EQ (a.error, b.error) << n;
            ASSERT_EQ (a.rendered.getNumChannels(), b.rendered.getNumChannels()) << n;
            ASSERT_EQ (a.rendered.getNumSamples(), b.rendered.getNumSamples()) << n;
            // Compares the bits and not the values, so even a zero whose sign was lost on the way
            // would be noticed.
            for (int ch = 0; ch < a.rendered.getNumChannels(); ++ch)
                ASSERT_EQ (std::memcmp (a.rendered.getReadPointer (ch), b.rendered.getReadPointer (ch),
                                        sizeof (float) * (size_t) a.rendered.getNumSamples()), 0) << n;
        }

        // What a save writes has to be a fixed point: restoring it and saving again gives
        // identical bytes.
        restore (processor, after);
        ASSERT_EQ (stateOf (processor), after) << "input " << n << ": restoring a save changed it";

        // A rare tick, and only after an accepted input, so most restores replace one that the
        // timer has not adopted yet. This order of events is part of the test.
        if (n % 256 == 0)
            ProcessorTestAccess::tick (processor);   // adopt and free what the restores retired
    }

    std::cout << "[  FUZZ    ] " << inputs << " mutated inputs (seed 0x" << std::hex << seed << std::dec << "): "
              << accepted << " restored, " << ignored << " ignored" << std::endl;
    ::testing::Test::RecordProperty ("inputs", inputs);
    ::testing::Test::RecordProperty ("restored", accepted);
    // At least one input in twenty, more than 5000 of 100000, must take each path. If a change
    // made nearly every input fail at the first field, the comparisons above would hardly run, and
    // this would tell.
    EXPECT_GT (accepted, inputs / 20);
    EXPECT_GT (ignored, inputs / 20);
}

// Compares the processor with a second statement of the rules, written out in this test, and not
// with StateBlob::read.
TEST (StateBlob, FieldEditsHaveTheOutcomeTheirRulesGive)
{
    // Unlike the random bytes above, each edit sets one field to a value whose outcome the
    // rules decide, independently of the reader: a value outside its rule refuses the whole
    // blob, and a blob of valid values comes back field for field.
    std::mt19937 random (0x0f1e1d5);
    // Takes plain arrays and std::array alike and returns a copy, so a temporary pool may be
    // passed in.
    auto pick = [&random] (const auto& pool) { return pool[random() % std::size (pool)]; };

    // In each pool the values within the rule come first and those outside it follow. Here 1, 100,
    // 20 and 50.5 are valid. Valid and invalid are mixed so that blobs with several edits still
    // pass often enough.
    const double ranges[] = { 1.0, 100.0, 20.0, 50.5, 0.999, 100.001, -5.0, 0.0, std::nan (""), INFINITY };
    const int32_t polarities[] = { -1, 0, 1, 2, -2, 3, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max() };
    const int counts[] = { 0, 1, 3, 100, 101 };
    const double rates[] = { 8000.0, 44100.0, 384000.0, 7999.0, 384001.0, 0.0, -48000.0, std::nan ("") };
    const int channelCounts[] = { 1, 2, 0, 3, -1, 8 };
    const int sampleCounts[] = { 1, 480, 240000, 0, -1 };
    const double positions[] = { 0.0, -3.5, 1e9, std::nan (""), -INFINITY };
    // The rule for samples is finiteness, not loudness. The largest float and the tiny 1e-42 must
    // survive, while NaN and both infinities refuse the blob.
    const float values[] = { 0.5f, -1e30f, std::numeric_limits<float>::max(), 1e-42f, notANumber, infinity, -infinity };

    struct Edit
    {
        const char* field;
        // Marks edits that write to entries[0]. They may run only while that entry exists and is
        // an accepted one.
        bool needsEntry;
        std::function<void (Blob&)> apply;
    };
    // The lambdas refer to the pools and the generator above by reference, so this table must not
    // outlive them.
    const Edit edits[] = {
        { "range", false, [&] (Blob& b) { b.range = pick (ranges); } },
        { "phase", false, [&] (Blob& b) { b.phase = (uint8_t) random(); } },
        { "polarity", false, [&] (Blob& b) { b.polarity = pick (polarities); } },
        { "primary", false, [&] (Blob& b) { b.primary = pick (std::array<std::string, 3> { "", "Lav \xc3\xa9", "Boom" }); } },
        { "count", false, [&] (Blob& b)
          {
              // Shrinks the list or fills it up with rejected entries. After a 0 followed by a 3,
              // even the first entry is a rejected one, which is why the loop below checks its
              // error as well as its presence.
              b.entries.resize ((size_t) pick (counts), rejectedEntry ("rejected"));
          } },
        { "sample rate", true, [&] (Blob& b)
          {
              auto& e = b.entries[0];
              e.rate = pick (rates);
          } },
        { "channels", true, [&] (Blob& b)
          {
              auto& e = b.entries[0];
              e.channels = pick (channelCounts);
          } },
        { "samples", true, [&] (Blob& b)
          {
              // Up to 30 s at the lowest rate: within the limit whatever valid rate the entry has.
              auto& e = b.entries[0];
              e.samples = pick (sampleCounts);
          } },
        { "position", true, [&] (Blob& b)
          {
              auto& e = b.entries[0];
              e.position = pick (positions);
          } },
        { "a sample", true, [&] (Blob& b)
          {
              // Drawn once and then captured. poke runs both in rulesAccept and in bytes(), and a
              // draw inside it would give the two different values.
              const float value = pick (values);
              b.entries[0].poke = [value] (int& ch, int& i, float& v) { ch = 0; i = 0; v = value; };
          } },
    };

    // The rules of the format, written out here: what a restore must take.
    auto rulesAccept = [] (const Blob& b)
    {
        if (! (std::isfinite (b.range) && b.range >= 1.0 && b.range <= 100.0) || b.polarity < -1 || b.polarity > 1)
            return false;
        if (b.hasCorrections == 0)
            return true;
        if (b.entries.size() > 100)
            return false;
        for (const auto& e : b.entries)
        {
            // A rejected entry has no position, rate or audio in the blob, so its other fields
            // cannot spoil anything.
            if (e.error.isNotEmpty())
                continue;
            // Stays 0, and so finite, for entries without a poke, whose golden samples are valid
            // throughout.
            float poked = 0.0f;
            if (e.poke)
            {
                int ch = 0, i = 0;
                e.poke (ch, i, poked);
            }
            // The rate check is written as a negated range so that NaN fails it. It also has to
            // come before the sample limit, because converting NaN * 30 to int would be undefined.
            // At 8000 Hz the limit is 240000 samples, at 44100 Hz it is 1323000.
            if (! std::isfinite (e.position) || ! (e.rate >= 8000.0 && e.rate <= 384000.0)
                || (e.channels != 1 && e.channels != 2) || e.samples < 1 || e.samples > (int) (e.rate * 30.0)
                || ! std::isfinite (poked))
                return false;
        }
        return true;
    };

    Processor processor;
    int accepted = 0, refused = 0;

    for (int n = 0; n < 3000; ++n)
    {
        Blob blob;
        // Short audio keeps the 3000 rounds quick, unless the edit of the sample count picks a
        // longer one.
        blob.entries[0].samples = 16;
        juce::String applied;
        // One to three edits. The same field can come up twice, in which case the later value
        // stands.
        for (int e = 1 + (int) (random() % 3); --e >= 0;)
        {
            const auto& edit = edits[random() % std::size (edits)];
            // The skipped edit is not replaced, so a round may end with fewer edits than it drew.
            // The trace lists those that were carried out.
            if (edit.needsEntry && (blob.entries.empty() || blob.entries[0].error.isNotEmpty()))
                continue;
            edit.apply (blob);
            applied << edit.field << " ";
        }
        SCOPED_TRACE ("input " + juce::String (n) + ", edited: " + applied);
        // Settled from the fields alone, before the processor sees the blob.
        const bool expected = rulesAccept (blob);

        // A known state first, so that a refusal shows as no change at all.
        Blob known;
        // Without this reset a blob taken in an earlier round could equal the present one, and a
        // wrong acceptance would go unseen.
        known.hasCorrections = 0;
        known.primary = "Known";
        restore (processor, known.bytes());
        ProcessorTestAccess::tick (processor);
        const auto before = stateOf (processor);

        restore (processor, blob.bytes());
        ProcessorTestAccess::tick (processor);

        if (! expected)
        {
            ++refused;
            ASSERT_EQ (stateOf (processor), before) << "a value outside its rule was taken";
            continue;
        }

        ++accepted;
        ASSERT_EQ (processor.getSettings().range, blob.range);
        ASSERT_EQ (processor.getSettings().phase, blob.phase != 0);
        ASSERT_EQ (processor.getSettings().polarity, blob.polarity);
        ASSERT_EQ (processor.getPrimaryTrack(), juce::String::fromUTF8 (blob.primary.c_str()));
        const auto& results = processor.getResults();
        ASSERT_EQ (results.size(), blob.entries.size());
        for (size_t i = 0; i < results.size(); ++i)
        {
            const auto& entry = blob.entries[i];
            // Rejected entries must come back in their places too, since results and entries are
            // compared by index.
            ASSERT_EQ (results[i].error, entry.error);
            if (entry.error.isNotEmpty())
                continue;
            ASSERT_EQ (results[i].target->sampleRate, entry.rate);
            ASSERT_EQ (results[i].target->position, entry.position);
            ASSERT_EQ (results[i].rendered.getNumChannels(), entry.channels);
            ASSERT_EQ (results[i].rendered.getNumSamples(), entry.samples);
        }
        // An empty list of entries restores the settings but leaves nothing applied, although the
        // flag in the blob says that corrections follow.
        ASSERT_EQ (processor.isApplied(), ! blob.entries.empty());
    }

    // More than a tenth of the rounds must end each way, so neither half of the loop can go
    // unexercised.
    EXPECT_GT (accepted, 300);
    EXPECT_GT (refused, 300);
}

//==============================================================================
TEST (StateBlob, AReopenedProjectShowsWhatItsCorrectionIs)
{
    // Saved after Apply: the target's names, its figures and its delay curve come back with the
    // corrected audio, and the status says what plays.
    AlignmentResult corrected = goldenResult (test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target"));
    // The name is set on a copy of the clip, which then replaces the target in the result. The
    // clip shared through the pointer stays as it was.
    auto clip = std::make_shared<Clip> (*corrected.target);
    clip->name = "Boom take 3";
    corrected.target = clip;
    // None of these is the default that a section without figures would leave, such as 0 for the
    // confidence. The later checks can be exact because the figures are kept as doubles.
    corrected.confidence = 71.25;
    corrected.coverage = 0.875;
    corrected.gain_db = -1.5;
    corrected.max_rotation = 0.25;
    corrected.sign = -1;
    corrected.accepted_by = "confidence";
    corrected.before.comb = 38.0;
    corrected.after.comb = 4.5;
    corrected.points = { { 0.0, 0.0031 }, { 0.005, 0.00325 }, { 0.01, 0.0033 } };
    AlignmentResult refused;
    refused.error = "Low-confidence timing; no correction applied.";
    // A rejected result needs a target as well: its track label goes into the details section and
    // is checked after the restore.
    refused.target = test::makeClip (test::noise (1, 10, 0.1f, 3), 48000.0, 2.5, "Target 2");
    const std::vector<AlignmentResult> stored { corrected, refused };

    juce::MemoryBlock blob;
    // Writes the state directly from the results, so the test can set figures that the simple
    // analysis function used elsewhere does not produce.
    StateBlob::write (blob, { 20.0, false, 0 }, "Primary / Reference", &stored);

    Processor reopened;
    restore (reopened, blob);
    pumpTimerTicks();

    // The reopened session has no captures to explain what is heard, so the status line has to.
    EXPECT_EQ (reopened.getStatus(), "A correction saved with the project is playing. Revert removes it.");
    ASSERT_EQ (reopened.getResults().size(), 2u);
    const auto& shown = reopened.getResults()[0];
    ASSERT_TRUE (shown.isAccepted());
    EXPECT_EQ (shown.target->name, "Boom take 3");
    EXPECT_EQ (shown.target->trackLabel, "Target");
    EXPECT_EQ (shown.confidence, 71.25);
    EXPECT_EQ (shown.coverage, 0.875);
    EXPECT_EQ (shown.gain_db, -1.5);
    EXPECT_EQ (shown.max_rotation, 0.25);
    EXPECT_EQ (shown.sign, -1);
    EXPECT_EQ (shown.accepted_by, "confidence");
    EXPECT_EQ (shown.before.comb, 38.0);
    EXPECT_EQ (shown.after.comb, 4.5);
    ASSERT_EQ (shown.points.size(), 3u);
    EXPECT_EQ (shown.points[1].time, 0.005);
    EXPECT_EQ (shown.points[1].delay, 0.00325);
    EXPECT_EQ (reopened.getResults()[1].target->trackLabel, "Target 2");

    // Saved again, it writes the same bytes.
    EXPECT_EQ (stateOf (reopened), blob);
}

TEST (StateBlob, TheDetailsSectionIsOptionalBothWays)
{
    AlignmentResult corrected = goldenResult (test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target"));
    // The confidence and the two points are the markers for the cases below. A result read without
    // the section has 0 and none.
    corrected.confidence = 80.0;
    corrected.points = { { 0.0, 0.001 }, { 1.0, 0.002 } };
    const std::vector<AlignmentResult> stored { corrected };
    juce::MemoryBlock blob;
    StateBlob::write (blob, { 20.0, false, 0 }, "Primary / Reference", &stored);

    // Where the entries end, the section begins: what a writer without it left.
    size_t section = blob.getSize() - 8;
    // Searches from the end, so the tag is found before the audio, whose bytes could contain the
    // same pattern by chance. The expected position is 46 bytes of header, 25 of entry fields and
    // 3840 of audio, 3911 in all. If the tag is absent the loop stops at 0 and the check below
    // fails.
    while (section > 0 && juce::ByteOrder::littleEndianInt (static_cast<const char*> (blob.getData()) + section)
                              != (juce::uint32) StateBlob::detailsMagic)
        --section;
    // magic, version, range, phase, polarity, primary, flag, count; the entry; its audio
    ASSERT_EQ (section, (size_t) (4 + 4 + 8 + 1 + 4 + 20 + 1 + 4) + (1 + 8 + 8 + 4 + 4) + 2 * 480 * 4);

    struct Case
    {
        const char* name;
        // The reader gets the same buffer with this shorter length, so it must go by the length
        // and not by what lies behind it.
        size_t keep;          // bytes kept of the blob
        bool restores, details;
    };
    // No section at all is a valid state, but a section that has begun has to be complete. Once
    // the tag is there, a missing remainder refuses the whole blob.
    const Case cases[] = {
        { "whole", blob.getSize(), true, true },
        { "without the section (an older writer)", section, true, false },
        { "the section cut short", blob.getSize() - 7, false, false },
        { "only the section's tag", section + 4, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto content = StateBlob::read (blob.getData(), c.keep);
        ASSERT_EQ (content.has_value(), c.restores);
        if (! c.restores)
            continue;
        ASSERT_EQ (content->corrections.size(), 1u);
        const auto& r = content->corrections[0];
        ASSERT_TRUE (r.isAccepted());
        EXPECT_EQ (r.rendered.getNumSamples(), 480);
        EXPECT_EQ (r.confidence, c.details ? 80.0 : 0.0);
        EXPECT_EQ (r.points.size(), c.details ? 2u : 0u);
    }

    // Bytes after the entries that are not the section are skipped, as before it existed.
    juce::MemoryBlock later (blob.getData(), section);
    // Ten characters without the terminating zero. They do not begin with the section's tag, so
    // they count as unknown data.
    later.append ("LATER-DATA", 10);
    EXPECT_TRUE (StateBlob::read (later.getData(), later.getSize()).has_value());

    // A curve value that is not a number spoils the blob, like any other bad field.
    juce::MemoryBlock spoilt (blob);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::memcpy (static_cast<char*> (spoilt.getData()) + spoilt.getSize() - 8, &nan, 8);
    EXPECT_FALSE (StateBlob::read (spoilt.getData(), spoilt.getSize()).has_value());
}

//==============================================================================
namespace
{

/** Every figure the section carries, compared exactly (all of them finite when stored). */
::testing::AssertionResult sameFigures (const AlignmentResult& a, const AlignmentResult& b)
{
    auto points = [] (const std::vector<DelayPoint>& p, const std::vector<DelayPoint>& q)
    {
        // The form of std::equal with both ends also compares the lengths, so a lost or an extra
        // point counts as a difference.
        return std::equal (p.begin(), p.end(), q.begin(), q.end(),
                           [] (auto& x, auto& y) { return x.time == y.time && x.delay == y.delay; });
    };
    auto stretches = [] (const std::vector<DoubtfulStretch>& p, const std::vector<DoubtfulStretch>& q)
    {
        return std::equal (p.begin(), p.end(), q.begin(), q.end(),
                           [] (auto& x, auto& y) { return x.start == y.start && x.end == y.end; });
    };
    auto spectrum = [] (const SpectrumReport& s, const SpectrumReport& t)
    {
        return s.frequency == t.frequency && s.primary == t.primary && s.target == t.target && s.combined == t.combined
            && s.phase == t.phase && s.coherence == t.coherence && s.difference == t.difference;
    };

    if (a.target->name != b.target->name || a.target->trackLabel != b.target->trackLabel || a.accepted_by != b.accepted_by)
        return ::testing::AssertionFailure() << "names or acceptance differ";
    // A NaN differs even from itself, so this holds only for results whose figures are finite. The
    // callers compare only after the figures have passed the check for saving.
    if (a.confidence != b.confidence || a.coverage != b.coverage || a.gain_db != b.gain_db
        || a.max_rotation != b.max_rotation || a.sign != b.sign || a.before.comb != b.before.comb
        || a.after.comb != b.after.comb || a.comb_take_before != b.comb_take_before
        || a.comb_take_after != b.comb_take_after || a.worse_after != b.worse_after || a.range != b.range)
        return ::testing::AssertionFailure() << "a figure differs";
    if (! points (a.points, b.points) || ! stretches (a.doubtful, b.doubtful) || a.correlation != b.correlation
        || ! spectrum (a.before, b.before) || ! spectrum (a.after, b.after))
        return ::testing::AssertionFailure() << "a curve, a stretch, the correlation or a spectrum differs";
    return ::testing::AssertionSuccess();
}

/** Random results whose every figure is now and then one the reader refuses. */
struct RandomResults
{
    // Each seed gets a generator of its own, so one failing seed can be repeated without running
    // those before it.
    explicit RandomResults (unsigned seed) : random (seed) {}

    // Three draws in forty are not finite. The others lie between -200 and 200.
    double figure()
    {
        switch (pick (40))
        {
            case 0:  return std::numeric_limits<double>::quiet_NaN();
            case 1:  return std::numeric_limits<double>::infinity();
            case 2:  return -std::numeric_limits<double>::infinity();
            default: return std::uniform_real_distribution<double> (-200.0, 200.0) (random);
        }
    }

    // Returns 0 to most values. One in sixty comes from figure(), which makes about one in 800 not
    // finite, so whole arrays are usually valid but not always.
    std::vector<double> figures (int most)
    {
        std::vector<double> values ((size_t) pick (most + 1));
        for (auto& v : values)
            v = pick (60) == 0 ? figure() : std::uniform_real_distribution<double> (-1.0, 1.0) (random);
        return values;
    }

    juce::String name()
    {
        static const char* const names[] = { "", "Boom", "Lav 1", "Szene 3 \xc3\xa4", "\xe2\x9c\x97 take" };
        return juce::String::fromUTF8 (names[pick (5)]);
    }

    AlignmentResult result()
    {
        AlignmentResult r;
        auto clip = std::make_shared<Clip>();
        clip->name = name();
        clip->trackLabel = name();
        clip->sampleRate = 48000.0;
        clip->position = std::uniform_real_distribution<double> (0.0, 100.0) (random);
        r.target = clip;

        // A rejected result still receives all the figures below, since the details section has a
        // record for it as well.
        if (pick (6) == 0)
            r.error = "Low-confidence timing; no correction applied.";
        else
        {
            r.rendered.setSize (1 + pick (2), 1 + pick (40));
            for (int ch = 0; ch < r.rendered.getNumChannels(); ++ch)
                for (int i = 0; i < r.rendered.getNumSamples(); ++i)
                    r.rendered.setSample (ch, i, goldenSample (ch, i));
            // Spoils the audio and not a figure. The entry itself can then not be stored, which
            // leads to the outcome where only the settings are saved.
            if (pick (30) == 0)
                r.rendered.setSample (0, 0, notANumber);
        }

        static const char* const tests[] = { "", "confidence", "whitened", "whitened-repaired" };
        r.accepted_by = tests[pick (4)];
        // Usually 50 plus or minus 20. figure() can also be non-finite here, which the division by
        // 10 does not change, so this field turns bad more often than its neighbours.
        r.confidence = pick (20) == 0 ? figure() : 50.0 + figure() / 10.0;
        r.coverage = pick (20) == 0 ? figure() : 0.5;
        r.gain_db = pick (20) == 0 ? figure() : -1.25;
        r.max_rotation = pick (20) == 0 ? figure() : 0.125;
        // The rare branch adds 0 or 2 to a value from -1 to 1, so it yields -1 to 3 and with that
        // also the valid signs. The common branch gives 1 or -1.
        r.sign = pick (20) == 0 ? (int) pick (3) - 1 + 2 * (int) pick (2) : (pick (2) == 0 ? 1 : -1);   // now and then 0 or 2
        r.before.comb = pick (20) == 0 ? figure() : 40.0;
        r.after.comb = pick (20) == 0 ? figure() : 5.0;
        r.comb_take_before = pick (20) == 0 ? figure() : 30.0;
        r.comb_take_after = pick (20) == 0 ? figure() : 35.0;
        r.worse_after = pick (2) == 0;
        r.range = pick (20) == 0 ? figure() : 0.02;

        const auto times = figures (6), delays = figures (6);
        // The two lists have independent lengths, so the shorter one decides how many points there
        // are.
        for (size_t k = 0; k < std::min (times.size(), delays.size()); ++k)
            r.points.push_back ({ times[k], delays[k] });
        const auto starts = figures (3);
        // A start that is not finite makes the end non-finite too.
        for (double s : starts)
            r.doubtful.push_back ({ s, s + 0.5 });
        r.correlation = figures (9);
        for (auto* s : { &r.before, &r.after })
        {
            const auto n = (size_t) pick (4);
            for (auto* values : { &s->frequency, &s->primary, &s->target, &s->combined, &s->phase, &s->coherence, &s->difference })
            {
                *values = figures (4);
                // Brings all seven arrays of a spectrum to the same length, cutting or padding
                // with 0.25. The lengths may differ between the spectrum before and the one after.
                values->resize (n, 0.25);
            }
        }
        return r;
    }

    AnalysisSettings settings()
    {
        AnalysisSettings s;
        const double ranges[] = { 10.0, 20.0, 50.0, 100.0, 0.5, std::numeric_limits<double>::quiet_NaN(), 1.0 };
        // Eight times in ten one of the first four ranges, all valid. Otherwise one of the last
        // three, of which 0.5 and NaN are refused and 1.0 lies exactly on the limit.
        s.range = ranges[pick (10) < 8 ? pick (4) : 4 + pick (3)];
        s.phase = pick (2) == 0;
        s.polarity = pick (12) == 0 ? 5 : (int) pick (3) - 1;
        return s;
    }

    // Uniform from 0 to n - 1, both included. n must be at least 1, because n - 1 would wrap
    // around for 0.
    unsigned pick (unsigned n) { return std::uniform_int_distribution<unsigned> (0, n - 1) (random); }

    // The library's distributions are not fixed by the standard as the generator is, so a seed may
    // give other data with another standard library. The totals at the end of the test are
    // therefore loose lower bounds.
    std::mt19937 random;
};

} // namespace

// Each seed is written twice: once with everything, to see that the reader agrees with the checks
// in both directions, and once with whatever the checks reject left out, to see that the result
// can always be read.
TEST (StateBlob, WhatTheSaveAcceptsTheLoadRestores)
{
    // The checks before saving and the reader share their rules both ways: a blob the checks pass
    // restores every figure; one they fail the reader would have refused whole.
    int withFigures = 0, withoutFigures = 0, settingsOnly = 0;
    for (unsigned seed = 1; seed <= 600; ++seed)
    {
        SCOPED_TRACE ("seed " + juce::String (seed));
        RandomResults make (seed);
        std::vector<AlignmentResult> results ((size_t) 1 + make.pick (3));
        for (auto& r : results)
            r = make.result();
        const auto settings = make.settings();
        const juce::String primary = make.name();

        const bool entries = StateBlob::canStore (results, primary);
        const bool figures = StateBlob::canStoreFigures (results, primary);
        // Storable figures imply storable entries, since the section is written only behind the
        // entries. The reverse need not hold.
        ASSERT_TRUE (entries || ! figures);

        juce::MemoryBlock blob;
        // Passes on settings and figures even if they failed their checks. The reader must then
        // take the blob exactly when both the figures and the settings are storable.
        StateBlob::write (blob, settings, primary, &results);
        const auto whole = StateBlob::read (blob.getData(), blob.getSize());
        ASSERT_EQ (whole.has_value(), figures && StateBlob::isStorable (settings));

        // Three separate fallbacks: default settings for bad ones, no entries for bad audio, and
        // entries without their section for bad figures. A fault in one part must not cost the
        // others.
        StateBlob::write (blob, StateBlob::isStorable (settings) ? settings : AnalysisSettings {}, primary,
                          entries ? &results : nullptr, figures);
        const auto content = StateBlob::read (blob.getData(), blob.getSize());
        ASSERT_TRUE (content.has_value());
        EXPECT_EQ (content->primaryTrack, primary);
        // Unstorable settings were replaced by the defaults, so there is nothing of the original
        // left to compare.
        if (StateBlob::isStorable (settings))
        {
            EXPECT_EQ (content->settings.range, settings.range);
            EXPECT_EQ (content->settings.phase, settings.phase);
            EXPECT_EQ (content->settings.polarity, settings.polarity);
        }

        // The conditional picks one of the three counters and the increment applies to it, so each
        // seed is counted once, under the best outcome it reached.
        ++(figures ? withFigures : entries ? withoutFigures : settingsOnly);
        if (! entries)
        {
            EXPECT_TRUE (content->corrections.empty());
            continue;
        }

        ASSERT_EQ (content->corrections.size(), results.size());
        for (size_t k = 0; k < results.size(); ++k)
        {
            const auto& saved = results[k];
            const auto& loaded = content->corrections[k];
            EXPECT_EQ (loaded.error, saved.error);
            // A rejected result is stored as its error alone, so it has neither a position nor
            // audio to compare.
            if (saved.isAccepted())
            {
                EXPECT_EQ (loaded.target->position, saved.target->position);
                ASSERT_EQ (loaded.rendered.getNumSamples(), saved.rendered.getNumSamples());
                ASSERT_EQ (loaded.rendered.getNumChannels(), saved.rendered.getNumChannels());
                for (int ch = 0; ch < saved.rendered.getNumChannels(); ++ch)
                    EXPECT_EQ (std::memcmp (loaded.rendered.getReadPointer (ch), saved.rendered.getReadPointer (ch),
                                            sizeof (float) * (size_t) saved.rendered.getNumSamples()), 0);
            }
            // Names and curves travel in the section. When it was left out, the loaded result has
            // defaults and would rightly differ.
            if (figures)
            {
                EXPECT_TRUE (sameFigures (loaded, saved)) << "entry " << k;
            }
        }
    }

    // The generator reaches every outcome often enough to mean something.
    EXPECT_GT (withFigures, 100);
    // Together these make sure that the generator's odds still reach all three branches. When its
    // probabilities are changed, these counts show whether a branch has fallen out of use.
    EXPECT_GT (withoutFigures, 100);
    EXPECT_GT (settingsOnly, 5);
}

TEST (StateBlob, FiguresTheReaderRefusesNeverCostTheCorrectionOnReopen)
{
    // Each of these once passed the check before saving and made the reader refuse the whole
    // state: settings, primary and the applied correction were gone on reopen.
    const struct Case
    {
        const char* name;
        // Applied to an otherwise good result, so that a single figure is at fault in each case.
        std::function<void (AlignmentResult&)> spoil;
        AnalysisSettings settings;
        // False when the whole figures section has to be left out. In the last case the settings
        // are at fault, so the figures stay.
        bool figuresKept;
    } cases[] = {
        { "polarity 0", [] (AlignmentResult& r) { r.sign = 0; }, { 50.0, true, -1 }, false },
        { "NaN confidence", [] (AlignmentResult& r) { r.confidence = std::nan (""); }, { 50.0, true, -1 }, false },
        { "NaN delay point", [] (AlignmentResult& r) { r.points = { { 0.0, 0.001 }, { 0.02, std::nan ("") } }; }, { 50.0, true, -1 }, false },
        { "infinite comb", [] (AlignmentResult& r) { r.after.comb = std::numeric_limits<double>::infinity(); }, { 50.0, true, -1 }, false },
        { "a range the reader refuses", [] (AlignmentResult&) {}, { 0.5, true, -1 }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Processor original;
        ProcessorTestAccess::setClips (original, { test::makeClip (test::noise (2, 480, 0.1f, 1), 48000.0, 2.5, "Primary / Reference"),
                                                   test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target") });
        original.setSettings (c.settings);
        // c is captured by reference, which holds because the processor is created inside the loop
        // body and goes away before the case does.
        analyseAndApply (original, [&c] (ClipPtr target)
        {
            auto r = goldenResult (target);
            // Set before spoil runs, so the NaN case can overwrite it. In the other cases it shows
            // on reopening whether the figures were kept.
            r.confidence = 72.5;
            c.spoil (r);
            return r;
        });
        const auto saved = stateOf (original);
        // Read after stateOf, because saving is what updates the status.
        EXPECT_NE (original.getStatus(), "Alignment applied.");   // the save says what it left out

        Processor reopened;
        restore (reopened, saved);
        pumpTimerTicks();
        EXPECT_EQ (reopened.getPrimaryTrack(), "Primary / Reference");
        // The settings are replaced as a whole. With a range of 0.5 the polarity falls back to its
        // default too, although -1 alone would be valid.
        const auto expected = StateBlob::isStorable (c.settings) ? c.settings : AnalysisSettings {};
        EXPECT_EQ (reopened.getSettings().range, expected.range);
        EXPECT_EQ (reopened.getSettings().polarity, expected.polarity);
        EXPECT_TRUE (reopened.isApplied());
        ASSERT_EQ (reopened.getResults().size(), 1u);
        ASSERT_TRUE (reopened.getResults()[0].isAccepted());
        EXPECT_EQ (reopened.getResults()[0].rendered.getNumSamples(), 480);
        // One bad figure costs all figures of the state, even the good confidence set beside it,
        // but never the audio checked above.
        EXPECT_EQ (reopened.getResults()[0].confidence, c.figuresKept ? 72.5 : 0.0);
    }
}

TEST (StateBlob, AFiguresSectionOfALaterVersionIsSkippedNotTheState)
{
    AlignmentResult corrected = goldenResult (test::makeClip (test::noise (2, 480, 0.1f, 2), 48000.0, 2.5, "Target"));
    corrected.confidence = 80.0;
    // Values of both kinds, those the section had from the start and those version 2 added, none
    // of them equal to its default.
    corrected.doubtful = { { 0.5, 1.25 }, { 3.0, 3.5 } };
    corrected.worse_after = true;
    corrected.comb_take_before = 21.5;
    corrected.comb_take_after = 30.25;
    const std::vector<AlignmentResult> stored { corrected };
    juce::MemoryBlock blob;
    StateBlob::write (blob, { 20.0, false, 0 }, "Primary / Reference", &stored);

    size_t section = blob.getSize() - 8;
    while (juce::ByteOrder::littleEndianInt (static_cast<const char*> (blob.getData()) + section) != (juce::uint32) StateBlob::detailsMagic)
        --section;

    struct Case
    {
        const char* name;
        int32_t version;
        bool figures;
    };
    for (const auto& c : { Case { "this release's", StateBlob::detailsVersion, true },
                           Case { "a later release's", StateBlob::detailsVersion + 1, false },
                           Case { "far later, with a layout of its own", 0x7fffffff, false } })
    {
        SCOPED_TRACE (c.name);
        juce::MemoryBlock copy (blob);
        // The version is the four bytes right behind the four-byte tag. Everything after it stays
        // as this version wrote it, so a reader that ignored the number would return the figures
        // and fail the checks below.
        std::memcpy (static_cast<char*> (copy.getData()) + section + 4, &c.version, 4);
        // Twenty-nine more bytes, so the section no longer has the length this version would give
        // it. The reader has to stop at the version number and may not judge the rest by its own
        // layout.
        if (! c.figures)
            copy.append ("\x01\x02 figures laid out otherwise", 29);

        const auto content = StateBlob::read (copy.getData(), copy.getSize());
        ASSERT_TRUE (content.has_value());
        EXPECT_EQ (content->primaryTrack, "Primary / Reference");
        ASSERT_EQ (content->corrections.size(), 1u);
        const auto& r = content->corrections[0];
        ASSERT_TRUE (r.isAccepted());
        EXPECT_EQ (r.rendered.getNumSamples(), 480);
        // Unknown figures are left at their defaults, while the primary and the corrected audio
        // come back in full.
        EXPECT_EQ (r.confidence, c.figures ? 80.0 : 0.0);
        EXPECT_EQ (r.doubtful.size(), c.figures ? 2u : 0u);
        EXPECT_EQ (r.worse_after, c.figures);
        EXPECT_EQ (r.comb_take_after, c.figures ? 30.25 : 0.0);
    }
}

// The Windows corvane-align.exe (cross-compiled into the Windows build folder) under wine, next to
// the Linux corvane-align on the same files: it measures the same curves and refuses the same input.

#include "TempFolder.h"
#include "TestAudio.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace
{

struct Run
{
    int status = -1;
    juce::String err;
};

/** Runs a program in folder with no display (a Windows program through wine). */
Run runIn (const juce::File& folder, const juce::StringArray& command)
{
    juce::StringArray full { "env", "-C", folder.getFullPathName(), "-u", "DISPLAY" };
    full.addArray (command);
    juce::ChildProcess child;
    if (! child.start (full, juce::ChildProcess::wantStdErr))
        return {};
    Run run;
    run.err = child.readAllProcessOutput();
    child.waitForProcessToFinish (600000);
    run.status = (int) child.getExitCode();
    return run;
}

Run windowsAlign (const juce::File& folder, const juce::StringArray& arguments)
{
    // The Windows build's own prefix (scripts/wine-env.sh), no diagnostics of wine's own on
    // standard error (which is compared), and a UTF-8 locale: wine converts names between the
    // build host's files and Windows' wide strings through it, and the C locale has no é.
    juce::StringArray command { "WINEPREFIX=" CORVANE_WINE_PREFIX, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
                                "LC_ALL=C.UTF-8", CORVANE_WINE, CORVANE_WINDOWS_ALIGN };
    command.addArray (arguments);
    return runIn (folder, command);
}

Run linuxAlign (const juce::File& folder, const juce::StringArray& arguments)
{
    juce::StringArray command { CORVANE_LINUX_ALIGN };
    command.addArray (arguments);
    return runIn (folder, command);
}

/** A Windows message as the Linux build words it: wine shows the host's root as drive Z:. */
juce::String asOnLinux (const juce::String& windowsText)
{
    return windowsText.replace ("Z:\\", "/").replaceCharacter ('\\', '/').replace ("\r\n", "\n");
}

juce::var targetOf (const juce::File& report)
{
    const auto parsed = juce::JSON::parse (report);
    const auto* targets = parsed["targets"].getArray();
    return targets != nullptr && targets->size() == 1 ? targets->getReference (0) : juce::var();
}

/** Whether the two reports hold the same measurement. Both builds run the same script on the same
    native code in double precision; only the C library's math functions may round a last bit
    differently. 0.1 microseconds is 1/200 of a sample at 48 kHz and far below the accuracy aims,
    while a real platform fault (another FFT, a wrongly read file) moves a curve by whole samples. */
::testing::AssertionResult sameMeasurement (const juce::File& windowsReport, const juce::File& linuxReport)
{
    const auto w = targetOf (windowsReport), l = targetOf (linuxReport);
    if (w.isVoid() || l.isVoid())
        return ::testing::AssertionFailure() << "a report is missing or has no single target";
    if ((int) w["sign"] != (int) l["sign"])
        return ::testing::AssertionFailure() << "polarity " << (int) w["sign"] << " against " << (int) l["sign"];
    if (std::abs ((double) w["confidence"] - (double) l["confidence"]) > 1e-6)
        return ::testing::AssertionFailure() << "confidence " << (double) w["confidence"] << " against " << (double) l["confidence"];

    const auto* wp = w["points"].getArray();
    const auto* lp = l["points"].getArray();
    if (wp == nullptr || lp == nullptr || wp->isEmpty() || wp->size() != lp->size())
        return ::testing::AssertionFailure() << "the delay curves differ in length";
    double largest = 0.0;
    for (int i = 0; i < wp->size(); ++i)
    {
        const auto& a = wp->getReference (i);
        const auto& b = lp->getReference (i);
        if (std::abs ((double) a[0] - (double) b[0]) > 1e-9)
            return ::testing::AssertionFailure() << "point " << i << " at another time";
        largest = std::max (largest, std::abs ((double) a[1] - (double) b[1]));
    }
    if (largest > 1e-7)
        return ::testing::AssertionFailure() << "delays differ by up to " << largest * 1e6 << " us";
    return ::testing::AssertionSuccess() << wp->size() << " points, largest difference " << largest * 1e6 << " us";
}

/** Whether the two WAV files hold the same samples within a last-bit rounding. */
::testing::AssertionResult sameAudio (const juce::File& a, const juce::File& b)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> ra (formats.createReaderFor (a)), rb (formats.createReaderFor (b));
    if (ra == nullptr || rb == nullptr)
        return ::testing::AssertionFailure() << "unreadable output";
    if (ra->lengthInSamples != rb->lengthInSamples || ra->numChannels != rb->numChannels || ra->sampleRate != rb->sampleRate)
        return ::testing::AssertionFailure() << "outputs of different shape";
    juce::AudioBuffer<float> x ((int) ra->numChannels, (int) ra->lengthInSamples), y (x.getNumChannels(), x.getNumSamples());
    ra->read (&x, 0, x.getNumSamples(), 0, true, true);
    rb->read (&y, 0, y.getNumSamples(), 0, true, true);
    for (int ch = 0; ch < x.getNumChannels(); ++ch)
        for (int i = 0; i < x.getNumSamples(); ++i)
            if (std::abs (x.getSample (ch, i) - y.getSample (ch, i)) > 1e-6f)
                return ::testing::AssertionFailure() << "channel " << ch << " sample " << i << " differs";
    return ::testing::AssertionSuccess();
}

/** Names of files a run may have left half-written. */
juce::StringArray leftovers (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
        if (f.getFileName().endsWith (".part") || f.getFileName().contains ("probe"))
            names.add (f.getRelativePathFrom (folder));
    return names;
}

class WindowsAligner : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (work.isDirectory()); }
    void TearDown() override { work.deleteRecursively(); }

    juce::File work = crv::test::makeUniqueTempFolder ("corvane-windows-aligner");
};

} // namespace

TEST_F (WindowsAligner, DemoExampleIsAlignedAsOnLinux)
{
    // The demo's example: speech from espeak-ng, two simulated microphones with a known curve.
    const juce::StringArray lines { "Did you hear that? Somebody is walking around upstairs.",
                                    "It is only the wind. This old house makes noises every night." };
    juce::StringArray generate { CORVANE_MAKE_EXAMPLE, "generate", work.getFullPathName() };
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto line = work.getChildFile ("line" + juce::String (i) + ".wav");
        ASSERT_EQ (runIn (work, { "espeak-ng", "-v", i == 0 ? "en-us" : "en-us+f3", "-w", line.getFullPathName(), lines[i] }).status, 0);
        generate.add (line.getFullPathName());
    }
    ASSERT_EQ (runIn (work, generate).status, 0);

    const auto windows = windowsAlign (work, { "--primary", "lavalier.wav", "--target", "boom.wav", "--report", "report.json", "-q" });
    ASSERT_EQ (windows.status, 0) << windows.err;
    const auto check = runIn (work, { CORVANE_MAKE_EXAMPLE, "check", "report.json", "speech.txt" });
    EXPECT_EQ (check.status, 0) << check.err;   // delay error within its bounds, polarity found

    ASSERT_TRUE (work.getChildFile ("linux").createDirectory());
    const auto linux = linuxAlign (work, { "--primary", "lavalier.wav", "--target", "boom.wav", "--out", "linux",
                                           "--report", "linux/report.json", "-q" });
    ASSERT_EQ (linux.status, 0) << linux.err;
    EXPECT_TRUE (sameMeasurement (work.getChildFile ("report.json"), work.getChildFile ("linux/report.json")));
    EXPECT_TRUE (sameAudio (work.getChildFile ("boom.aligned.wav"), work.getChildFile ("linux/boom.aligned.wav")));
}

TEST_F (WindowsAligner, RealRoomPairUnderANonAsciiPathWithSpacesAgreesWithLinux)
{
    // A close and a mid microphone of one real room, copied under names the ANSI code page of a
    // Windows machine cannot hold.
    const auto folder = work.getChildFile (juce::CharPointer_UTF8 ("Prise de son \xc3\xa9t\xc3\xa9 \xe5\xa3\xb0"));
    ASSERT_TRUE (folder.createDirectory());
    const auto voices = crv::test::testData ("multimic");
    ASSERT_TRUE (voices.getChildFile ("Lab41-SRI-VOiCES-rm1-none-sp0083-ch003054-sg0005-mc01-stu-clo-dg090.wav")
                     .copyFileTo (folder.getChildFile ("close mic.wav")));
    ASSERT_TRUE (voices.getChildFile ("Lab41-SRI-VOiCES-rm1-tele-sp0083-ch003054-sg0005-mc03-stu-mid-dg090.wav")
                     .copyFileTo (folder.getChildFile (juce::CharPointer_UTF8 ("mid mic \xc3\xa9.wav"))));
    const auto close = folder.getFileName() + "/close mic.wav";
    const auto mid = folder.getFileName() + "/" + juce::String (juce::CharPointer_UTF8 ("mid mic \xc3\xa9.wav"));

    const auto windows = windowsAlign (work, { "--primary", close, "--target", mid, "--report", "windows.json", "-q" });
    ASSERT_EQ (windows.status, 0) << windows.err;
    const auto output = folder.getChildFile (juce::CharPointer_UTF8 ("mid mic \xc3\xa9.aligned.wav"));
    ASSERT_TRUE (output.existsAsFile());

    ASSERT_TRUE (work.getChildFile ("linux").createDirectory());
    const auto linux = linuxAlign (work, { "--primary", close, "--target", mid, "--out", "linux", "--report", "linux.json", "-q" });
    ASSERT_EQ (linux.status, 0) << linux.err;
    EXPECT_TRUE (sameMeasurement (work.getChildFile ("windows.json"), work.getChildFile ("linux.json")));
    EXPECT_TRUE (sameAudio (output, work.getChildFile ("linux").getChildFile (output.getFileName())));

    // Run again: the output exists and is refused, as on Linux, and the first one is untouched.
    const auto size = output.getSize();
    const auto again = windowsAlign (work, { "--primary", close, "--target", mid, "-q" });
    EXPECT_EQ (again.status, 2);
    EXPECT_TRUE (asOnLinux (again.err).contains ("already exists; not overwritten")) << again.err;
    EXPECT_EQ (output.getSize(), size);
    EXPECT_TRUE (leftovers (work).isEmpty()) << leftovers (work).joinIntoString (", ");
}

TEST_F (WindowsAligner, BadInputIsRefusedAsOnLinux)
{
    ASSERT_TRUE (crv::test::testData ("speech/xmas.wav").copyFileTo (work.getChildFile ("primary.wav")));
    ASSERT_TRUE (crv::test::testData ("speech/result.wav").copyFileTo (work.getChildFile ("target.wav")));
    ASSERT_TRUE (work.getChildFile ("notes.wav").replaceWithText ("not audio"));
    ASSERT_TRUE (work.getChildFile ("target.aligned.wav").replaceWithText ("an earlier result"));
    ASSERT_TRUE (work.getChildFile ("a file").replaceWithText ("x"));
    ASSERT_TRUE (work.getChildFile (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9 folder")).createDirectory());

    const struct { const char* name; juce::StringArray arguments; } cases[] = {
        { "no arguments", {} },
        { "unknown option", { "--primary", "primary.wav", "--target", "target.wav", "--fast" } },
        { "range out of bounds", { "--primary", "primary.wav", "--target", "other.wav", "--range", "500" } },
        { "missing file", { "--primary", "primary.wav", "--target", "missing.wav" } },
        { "missing non-ASCII file", { "--primary", "primary.wav", "--target", juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9 folder/prise \xc3\xa9.wav")) } },
        { "not audio", { "--primary", "primary.wav", "--target", "notes.wav" } },
        { "primary is the target", { "--primary", "primary.wav", "--target", "./primary.wav" } },
        { "output exists", { "--primary", "primary.wav", "--target", "target.wav" } },
        { "--out names a file", { "--primary", "primary.wav", "--target", "target.wav", "--out", "a file" } },
        { "report over an input", { "--primary", "primary.wav", "--target", "target.wav", "--out", "out", "--report", "primary.wav" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto windows = windowsAlign (work, c.arguments);
        const auto linux = linuxAlign (work, c.arguments);
        EXPECT_NE (linux.status, 0);
        EXPECT_EQ (windows.status, linux.status);
        EXPECT_EQ (asOnLinux (windows.err).trim(), linux.err.trim());
        EXPECT_TRUE (leftovers (work).isEmpty()) << leftovers (work).joinIntoString (", ");
        EXPECT_FALSE (work.getChildFile ("out").exists());
        EXPECT_EQ (work.getChildFile ("target.aligned.wav").loadFileAsString(), "an earlier result");
    }
}

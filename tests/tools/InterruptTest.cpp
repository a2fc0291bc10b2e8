// corvane-align stuck where the first Ctrl-C or SIGTERM cannot reach it: a target that is a
// named pipe nobody writes to, so opening it never returns. The first interrupt asks the run to
// stop; the second must end the process at once.

#include "AlignProgram.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <sys/stat.h>

using namespace crv;
using namespace crv::test;

namespace
{

/** Whether the process waits for a writer to open a named pipe. */
bool waitsOnAPipe (pid_t pid)
{
    const auto proc = juce::File ("/proc/" + juce::String (pid));
    return proc.getChildFile ("wchan").loadFileAsString().trim() == "wait_for_partner"
        || proc.getChildFile ("syscall").loadFileAsString().startsWith ("257 ");   // openat, x86-64
}

/** Whether a signal waits to be delivered: two of one kind sent before the first is taken
    would count as one. */
bool pending (pid_t pid, int signal)
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith ("SigPnd:") || line.startsWith ("ShdPnd:"))
            if ((line.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64() >> (signal - 1)) & 1)
                return true;
    return false;
}

class Interrupt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvane-interrupt-test-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        root = juce::File (pattern);
        ASSERT_TRUE (work().createDirectory());
        ASSERT_TRUE (root.getChildFile ("scratch").createDirectory());
        writeWav (work().getChildFile ("boom.wav"), readWav (testData ("speech/sense_and_sensibility_01_austen_64kb-0870.wav")), 16000.0);
        ASSERT_EQ (::mkfifo (work().getChildFile ("lav.wav").getFullPathName().toRawUTF8(), 0600), 0);
    }

    void TearDown() override { root.deleteRecursively(); }

    juce::File work() const { return root.getChildFile ("work"); }

    juce::File root;
};

} // namespace

TEST_F (Interrupt, ASecondOneEndsARunThatTheFirstCannotStop)
{
    const struct
    {
        const char* what;
        int first, second;
    } cases[] = {
        { "Ctrl-C twice", SIGINT, SIGINT },
        { "SIGTERM twice", SIGTERM, SIGTERM },
        { "Ctrl-C, then SIGTERM", SIGINT, SIGTERM },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::atomic<bool> ended { false }, stuck { false };
        std::thread interrupter;
        const auto run = AlignProgram (root.getChildFile ("scratch"))
                             .run ({ "--primary", "boom.wav", "--target", "lav.wav", "--report", "r.json" }, work(), ErrorStream::pipe, {},
                                   [&] (pid_t pid)
                                   {
                                       interrupter = std::thread ([&, pid]
                                       {
                                           using namespace std::chrono_literals;
                                           for (int i = 0; i < 6000 && ! ended && ! waitsOnAPipe (pid); ++i)
                                               std::this_thread::sleep_for (5ms);
                                           stuck = waitsOnAPipe (pid);
                                           ::kill (pid, c.first);
                                           for (int i = 0; i < 3000 && ! ended && pending (pid, c.first); ++i)
                                               std::this_thread::sleep_for (1ms);
                                           ::kill (pid, c.second);
                                           // A process that ignores both would never end: end it so the test fails.
                                           for (int i = 0; i < 3000 && ! ended; ++i)
                                               std::this_thread::sleep_for (10ms);
                                           if (! ended)
                                               ::kill (pid, SIGKILL);
                                       });
                                   });
        ended = true;
        interrupter.join();

        EXPECT_TRUE (stuck) << "the run never waited on the pipe";
        EXPECT_EQ (run.status, 130) << run.err;
        EXPECT_TRUE (run.err.contains ("corvane-align: interrupted again; stopped at once")) << run.err;
        EXPECT_FALSE (work().getChildFile ("r.json").exists());
    }
}

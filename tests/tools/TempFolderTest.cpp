// The tests' temporary folders: processes started at the same moment (ctest -j) never share one.

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

// Forks children that block on one pipe, releases them together, and gathers through a second pipe
// the path of every folder they were handed. Sharing is looked for twice: each child checks that
// its owner file is new and alone in the folder, and the parent counts distinct paths. Children
// report failure by exit status, which the parent collects after draining the paths.
TEST (TempFolder, ProcessesStartedTogetherNeverShareAFolder)
{
    constexpr int processes = 8, foldersEach = 25;
    int gate[2], results[2];
    ASSERT_EQ (pipe (gate), 0);
    ASSERT_EQ (pipe (results), 0);

    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p)
    {
        const pid_t child = fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // All wait for the gate, then take their folders at once. Each claims every folder it
            // is handed with a file only one process can create.
            close (gate[1]);
            char go;
            if (read (gate[0], &go, 1) != 1)
                _exit (2);
            int status = 0;
            for (int i = 0; i < foldersEach; ++i)
            {
                const auto folder = crv::test::makeUniqueTempFolder ("crv-temp-folder-test");
                const auto owner = folder.getChildFile ("owner").getFullPathName();
                const int fd = folder.isDirectory() ? open (owner.toRawUTF8(), O_CREAT | O_EXCL | O_WRONLY, 0600) : -1;
                if (fd < 0 || folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories) != 1)
                    status = 1;
                if (fd >= 0)
                    close (fd);
                const auto line = folder.getFullPathName() + "\n";
                // One write per line: a pipe keeps writes of up to PIPE_BUF bytes whole, so paths
                // from different children do not mix.
                if (write (results[1], line.toRawUTF8(), line.getNumBytesAsUTF8()) < 0)
                    status = 1;
            }
            // _exit skips the exit handlers and buffered output inherited from the parent.
            _exit (status);
        }
        children.push_back (child);
    }

    close (gate[0]);
    // The read loop below sees end of file only once every write end is closed, the parent's
    // included.
    close (results[1]);
    const char go[processes] = {};
    // Each child reads one byte, so 8 bytes release all 8.
    ASSERT_EQ (write (gate[1], go, processes), processes);
    close (gate[1]);

    juce::MemoryOutputStream listed;
    char buffer[4096];
    // Drained before waitpid, as a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read (results[0], buffer, sizeof buffer)) > 0;)
        listed.write (buffer, (size_t) n);
    close (results[0]);

    for (const auto child : children)
    {
        int status = -1;
        waitpid (child, &status, 0);
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "a process was handed a folder another had";
    }

    const auto folders = juce::StringArray::fromLines (listed.toString().trimEnd());
    const std::set<juce::String> distinct (folders.begin(), folders.end());
    // 8 processes with 25 folders each give 200 lines.
    EXPECT_EQ (folders.size(), processes * foldersEach);
    EXPECT_EQ ((int) distinct.size(), folders.size());
    for (const auto& path : distinct)
        juce::File (path).deleteRecursively();
}

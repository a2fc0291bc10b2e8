#pragma once

// Runs the built corvane-align as a user would: a real process, in a chosen working folder, with
// its standard output and error captured to files, a pipe or a pseudo-terminal.

#include <juce_core/juce_core.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace crv::test
{

struct AlignRun
{
    int status = -1;   // exit status; 128 + n when killed by signal n
    long peakMemoryKb = 0;   // the child's largest resident set
    juce::String out, err;
};

/** How the child's standard error is connected. */
enum class ErrorStream { file, pipe, terminal };

class AlignProgram
{
public:
    explicit AlignProgram (juce::File scratchFolder) : scratch (std::move (scratchFolder)) {}

    /** Runs corvane-align with arguments in workingFolder and waits for it. With a pipe or a
        terminal for standard error, onErrorLine sees each line (or redrawn piece) as it comes,
        with the child's pid, while the child runs. onStarted is called with the pid once the
        child is started. */
    AlignRun run (const juce::StringArray& arguments, const juce::File& workingFolder,
                  ErrorStream errorStream = ErrorStream::file,
                  std::function<void (const juce::String&, pid_t)> onErrorLine = {},
                  std::function<void (pid_t)> onStarted = {}) const
    {
        const auto outFile = scratch.getNonexistentChildFile ("stdout", ".txt", false);
        const auto errFile = scratch.getNonexistentChildFile ("stderr", ".txt", false);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addchdir_np (&actions, workingFolder.getFullPathName().toRawUTF8());
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        int readEnd = -1;
        juce::String terminalName;
        if (errorStream == ErrorStream::file)
        {
            posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        else if (errorStream == ErrorStream::pipe)
        {
            int ends[2];
            if (::pipe2 (ends, O_CLOEXEC) != 0)
                throw std::runtime_error ("pipe");
            readEnd = ends[0];
            posix_spawn_file_actions_adddup2 (&actions, ends[1], 2);
            spawnAndCloseLater.push_back (ends[1]);
        }
        else
        {
            readEnd = ::posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (readEnd < 0 || ::grantpt (readEnd) != 0 || ::unlockpt (readEnd) != 0)
                throw std::runtime_error ("pseudo-terminal");
            terminalName = ::ptsname (readEnd);
            posix_spawn_file_actions_addopen (&actions, 2, terminalName.toRawUTF8(), O_RDWR | O_NOCTTY, 0);
        }

        std::vector<std::string> storage { CORVANE_ALIGN_BINARY };
        for (const auto& a : arguments)
            storage.push_back (a.toStdString());
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back (s.data());
        argv.push_back (nullptr);

        pid_t pid = -1;
        const int spawned = ::posix_spawn (&pid, CORVANE_ALIGN_BINARY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy (&actions);
        for (int fd : spawnAndCloseLater)
            ::close (fd);
        spawnAndCloseLater.clear();
        if (spawned != 0)
            throw std::runtime_error ("cannot start " CORVANE_ALIGN_BINARY);
        if (onStarted)
            onStarted (pid);

        AlignRun result;
        if (readEnd >= 0)
        {
            // Read until the child's end closes (EOF on a pipe, EIO on a terminal).
            juce::String pending;
            char buffer[4096];
            for (;;)
            {
                const auto n = ::read (readEnd, buffer, sizeof (buffer));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                const auto text = juce::String::fromUTF8 (buffer, (int) n);
                result.err += text;
                pending += text;
                for (int cut; (cut = pending.indexOfAnyOf ("\n\r")) >= 0;)
                {
                    if (onErrorLine && cut > 0)
                        onErrorLine (pending.substring (0, cut), pid);
                    pending = pending.substring (cut + 1);
                }
            }
            ::close (readEnd);
        }

        int status = 0;
        struct rusage usage {};
        while (::wait4 (pid, &status, 0, &usage) < 0 && errno == EINTR) {}
        result.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        result.peakMemoryKb = usage.ru_maxrss;
        result.out = outFile.loadFileAsString();
        if (errorStream == ErrorStream::file)
            result.err = errFile.loadFileAsString();
        outFile.deleteFile();
        errFile.deleteFile();
        return result;
    }

private:
    juce::File scratch;
    mutable std::vector<int> spawnAndCloseLater;
};

} // namespace crv::test

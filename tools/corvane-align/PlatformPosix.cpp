#include "Platform.h"

#include "CommandLine.h"
#include "ExitStatus.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace crv::align::platform
{

namespace
{
    std::atomic<bool>* interruptFlag = nullptr;
    static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

    // The first interrupt asks the run to stop cleanly; a second one ends the process whatever
    // it is doing (a read that never returns, a long analysis), with only what a handler may do.
    extern "C" void raiseInterruptFlag (int)
    {
        if (interruptFlag != nullptr && ! interruptFlag->exchange (true))
            return;
        static constexpr char message[] = "corvane-align: interrupted again; stopped at once\n";
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, message, sizeof (message) - 1);
        ::_exit (exitCancelled);
    }

    // The pointer refers to the File's own string, so it is valid only while that File lives
    // unchanged.
    const char* path (const juce::File& file)
    {
        return file.getFullPathName().toRawUTF8();
    }
}

juce::StringArray commandLineArguments (int argc, char* argv[])
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (argumentText (argv[i], std::strlen (argv[i])));
    return arguments;
}

void onInterrupt (std::atomic<bool>& flag)
{
    // Stored before the handlers are installed, so a signal arriving at once finds it. The flag
    // must outlive them.
    interruptFlag = &flag;
    struct sigaction action {};
    action.sa_handler = raiseInterruptFlag;
    sigemptyset (&action.sa_mask);
    // Lets interrupted reads and writes resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);
}

int processId()
{
    return (int) ::getpid();
}

int createExclusive (const juce::File& file)
{
    // O_EXCL makes the test and the creation one step; the empty file left behind holds the name.
    const int fd = ::open (path (file), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    ::close (fd);
    return 0;
}

bool syncToDisk (const juce::File& file)
{
    const int fd = ::open (path (file), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync (fd) == 0;
    ::close (fd);
    return synced;
}

namespace
{
    /** errno values of a file system that lacks the operation (not of a name that is taken). */
    bool unsupported (int error)
    {
        return error == EINVAL || error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
    }

    /** Copies from into to, which is created here and so never replaces anything; a failed copy
        takes to away again. The last way to move a file without replacing. 0 or an errno value. */
    int copyIntoNewFile (const char* from, const char* to)
    {
        const int in = ::open (from, O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return errno;
        const int out = ::open (to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0)
        {
            // Saved first because close may change errno.
            const int error = errno;
            ::close (in);
            return error;
        }

        int error = 0;
        char buffer[1 << 16];
        for (;;)
        {
            const auto got = ::read (in, buffer, sizeof (buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                error = got < 0 ? errno : 0;
                break;
            }
            // write may take less than it was given: if 4096 of 65536 bytes go, the next call
            // starts at 4096 with 61440 left.
            for (ssize_t done = 0; done < got && error == 0;)
            {
                const auto put = ::write (out, buffer + done, (size_t) (got - done));
                if (put >= 0)
                    done += put;
                else if (errno != EINTR)
                    error = errno;
            }
            if (error != 0)
                break;
        }
        if (error == 0 && ::fsync (out) != 0)
            error = errno;
        // Some file systems report a failed write only at close, so the source is deleted only
        // after this succeeds.
        if (::close (out) != 0 && error == 0)
            error = errno;
        ::close (in);

        if (error != 0)
        {
            ::unlink (to);
            return error;
        }
        ::unlink (from);
        return 0;
    }
}

int rename (const juce::File& from, const juce::File& to, bool replace)
{
    if (replace)
        return std::rename (path (from), path (to)) == 0 ? 0 : errno;

    if (::renameat2 (AT_FDCWD, path (from), AT_FDCWD, path (to), RENAME_NOREPLACE) == 0)
        return 0;
    // A taken name gives EEXIST, which unsupported does not list, so it is returned here and no
    // other way is tried.
    if (! unsupported (errno))
        return errno;
    // Hard links serve on file systems without RENAME_NOREPLACE.
    if (::link (path (from), path (to)) == 0)
    {
        ::unlink (path (from));
        return 0;
    }
    if (! unsupported (errno))
        return errno;
    return copyIntoNewFile (path (from), path (to));
}

bool removeEmptyFolder (const juce::File& folder)
{
    return ::rmdir (path (folder)) == 0;
}

juce::String canonicalPath (const juce::File& file)
{
    char resolved[PATH_MAX];
    // realpath fails for a path that does not exist; the name then comes back as written.
    if (::realpath (path (file), resolved) != nullptr)
        return juce::String::fromUTF8 (resolved);
    return file.getFullPathName();
}

bool standardErrorIsTerminal()
{
    return ::isatty (STDERR_FILENO) != 0;
}

int terminalColumns (int fallback)
{
    winsize size {};
    // Widths of 20 or less, including the 0 some terminals report, give the fallback.
    if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return fallback;
}

} // namespace crv::align::platform

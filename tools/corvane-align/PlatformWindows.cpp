/*
 * Implements the calls of Platform.h on the Win32 API, with file names passed as wide strings.
 * Creating and renaming translate GetLastError into errno values, so the shared code can test for
 * EEXIST or ENOENT on either system; the yes-or-no calls drop the reason. The console handler and
 * onInterrupt share one flag pointer.
 */
#include "Platform.h"

#include "ExitStatus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
 #define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

namespace crv::align::platform
{

namespace
{
    std::atomic<bool>* interruptFlag = nullptr;

    // Windows runs this on a thread of its own, hence the atomic flag. exchange returns the old
    // value: the first event finds false and returns, the second finds true and goes on to end the
    // process.
    BOOL WINAPI consoleControl (DWORD event)
    {
        if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
        {
            // A second one ends the process whatever it is doing.
            if (interruptFlag != nullptr && ! interruptFlag->exchange (true))
                return TRUE;
            std::fputs ("corvane-align: interrupted again; stopped at once\n", stderr);
            ::TerminateProcess (::GetCurrentProcess(), exitCancelled);
            return TRUE;
        }
        return FALSE;
    }

    std::wstring wide (const juce::File& file)
    {
        return file.getFullPathName().toWideCharPointer();
    }

    // Only EEXIST makes createHiddenBeside try its next number; an unlisted code becomes EIO and
    // ends that search.
    int errnoFor (DWORD error)
    {
        switch (error)
        {
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:   return EEXIST;
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:   return ENOENT;
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
            case ERROR_WRITE_PROTECT:    return EACCES;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL: return ENOSPC;
            case ERROR_NOT_SAME_DEVICE:  return EXDEV;
            case ERROR_DIR_NOT_EMPTY:    return ENOTEMPTY;
            default:                     return EIO;
        }
    }
}

juce::StringArray commandLineArguments (int, char*[])
{
    // argv is in the ANSI code page, which cannot hold every file name: take the wide one.
    juce::StringArray arguments;
    int count = 0;
    // The strings share one allocation, so a single LocalFree releases them. Entry 0 is the
    // program and is skipped; on failure the list stays empty.
    if (auto** wideArguments = ::CommandLineToArgvW (::GetCommandLineW(), &count))
    {
        for (int i = 1; i < count; ++i)
            arguments.add (juce::String (wideArguments[i]));
        ::LocalFree (wideArguments);
    }
    return arguments;
}

void onInterrupt (std::atomic<bool>& flag)
{
    // Only the address is kept, so the flag must outlive the handler. It is set before
    // registering, so that the first event finds it.
    interruptFlag = &flag;
    ::SetConsoleCtrlHandler (consoleControl, TRUE);
}

int processId()
{
    return (int) ::GetCurrentProcessId();
}

int createExclusive (const juce::File& file)
{
    // CREATE_NEW checks and creates in one step, so of two processes wanting one name, one gets
    // EEXIST.
    const auto handle = ::CreateFileW (wide (file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return errnoFor (::GetLastError());
    ::CloseHandle (handle);
    return 0;
}

bool syncToDisk (const juce::File& file)
{
    // FlushFileBuffers needs a handle with write access, even though nothing is written here.
    const auto handle = ::CreateFileW (wide (file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool synced = ::FlushFileBuffers (handle) != 0;
    ::CloseHandle (handle);
    return synced;
}

int rename (const juce::File& from, const juce::File& to, bool replace)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the destination exists.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails with EXDEV instead of
    // turning into a copy.
    if (::MoveFileExW (wide (from).c_str(), wide (to).c_str(), flags) != 0)
        return 0;
    return errnoFor (::GetLastError());
}

bool removeEmptyFolder (const juce::File& folder)
{
    return ::RemoveDirectoryW (wide (folder).c_str()) != 0;
}

juce::String canonicalPath (const juce::File& file)
{
    // Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is required to open a
    // folder, which fileKey often passes.
    const auto handle = ::CreateFileW (wide (file).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return file.getFullPathName();

    wchar_t resolved[32768];
    // Returns 0 on failure, or the size needed when the buffer is too small; both fall back to the
    // unresolved path.
    const auto length = ::GetFinalPathNameByHandleW (handle, resolved, (DWORD) std::size (resolved), FILE_NAME_NORMALIZED);
    ::CloseHandle (handle);
    if (length == 0 || length >= std::size (resolved))
        return file.getFullPathName();
    // Names differing only in case are one file on Windows.
    return juce::String (resolved).toLowerCase();
}

bool standardErrorIsTerminal()
{
    return ::_isatty (::_fileno (stderr)) != 0;
}

int terminalColumns (int fallback)
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    if (::GetConsoleScreenBufferInfo (::GetStdHandle (STD_ERROR_HANDLE), &info))
    {
        // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 20)
            return columns;
    }
    return fallback;
}

} // namespace crv::align::platform

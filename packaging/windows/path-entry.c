/* The installer's hand on a user's PATH: NSIS strings hold 1024 characters here, and a longer
   PATH read into one comes back empty. This reads and writes the whole value (up to Windows'
   32,767 characters), and keeps everything but the one entry exactly as it was.

     path-entry add <folder>                  adds the folder as the last entry
     path-entry remove <folder> [<user SID>]  removes every entry equal to the folder

   An entry equals the folder in any letter case, with or without a trailing backslash.
   add changes the PATH of the account that started the installer: an installer elevated with
   another account's password runs as that account, so the desktop's owner is looked up and
   that user's PATH is changed. It prints the SID of the user whose PATH it read, followed by
   " <account>" when that is not the user it runs as.
   Exit status: 0 changed, 1 nothing to change (the folder is there, or not there), 2 error,
   3 the PATH would grow beyond what Windows allows. Errors go to the standard error. */

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sddl.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

enum { changed = 0, unchanged = 1, failed = 2, tooLong = 3 };

/* Characters a PATH may hold, its terminating zero not counted. */
#define MAXIMUM_PATH_VALUE 32766

typedef struct
{
    HKEY root;             /* HKEY_CURRENT_USER, or HKEY_USERS for another user */
    wchar_t subkey[256];
    wchar_t sid[192];
    wchar_t account[256];
} Target;

static void say (const wchar_t* format, ...)
{
    va_list args;
    va_start (args, format);
    vfwprintf (stderr, format, args);
    va_end (args);
    fputwc (L'\n', stderr);
}

static PSID tokenUser (HANDLE token, BYTE* buffer, DWORD size)
{
    DWORD needed = 0;
    if (! GetTokenInformation (token, TokenUser, buffer, size, &needed))
        return NULL;
    return ((TOKEN_USER*) buffer)->User.Sid;
}

/* The user of the desktop's shell, when it is someone else than this process's user. */
static BOOL desktopOwner (PSID self, BYTE* buffer, DWORD size, PSID* owner)
{
    *owner = NULL;
    HWND shell = GetShellWindow();
    DWORD pid = 0;
    if (shell == NULL || GetWindowThreadProcessId (shell, &pid) == 0 || pid == 0)
        return FALSE;

    HANDLE process = OpenProcess (PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    HANDLE token = NULL;
    BOOL found = FALSE;
    if (process != NULL && OpenProcessToken (process, TOKEN_QUERY, &token))
    {
        PSID sid = tokenUser (token, buffer, size);
        if (sid != NULL && ! EqualSid (sid, self))
        {
            *owner = sid;
            found = TRUE;
        }
        CloseHandle (token);
    }
    if (process != NULL)
        CloseHandle (process);
    return found;
}

static void describe (PSID sid, Target* target)
{
    LPWSTR text = NULL;
    if (ConvertSidToStringSidW (sid, &text))
    {
        wcsncpy (target->sid, text, 191);
        LocalFree (text);
    }
    wchar_t name[128], domain[128];
    DWORD nameLength = 128, domainLength = 128;
    SID_NAME_USE use;
    if (LookupAccountSidW (NULL, sid, name, &nameLength, domain, &domainLength, &use))
        _snwprintf (target->account, 255, domainLength > 0 ? L"%ls\\%ls" : L"%ls%ls", domain, name);
    else
        wcsncpy (target->account, target->sid, 255);
}

/* Whose PATH: the given SID's, else the desktop owner's when this process was elevated with
   another account, else this process's user's. */
static BOOL chooseTarget (const wchar_t* givenSid, Target* target)
{
    BYTE selfBuffer[256], ownerBuffer[256];
    HANDLE token = NULL;
    PSID self = NULL;
    if (OpenProcessToken (GetCurrentProcess(), TOKEN_QUERY, &token))
    {
        self = tokenUser (token, selfBuffer, sizeof selfBuffer);
        CloseHandle (token);
    }

    target->root = HKEY_CURRENT_USER;
    wcscpy (target->subkey, L"Environment");
    target->sid[0] = target->account[0] = 0;

    if (givenSid != NULL && givenSid[0] != 0)
    {
        PSID sid = NULL;
        if (! ConvertStringSidToSidW (givenSid, &sid))
        {
            say (L"path-entry: %ls is not a user's SID", givenSid);
            return FALSE;
        }
        const BOOL other = self == NULL || ! EqualSid (sid, self);
        describe (sid, target);
        LocalFree (sid);
        if (other)
        {
            target->root = HKEY_USERS;
            _snwprintf (target->subkey, 255, L"%ls\\Environment", givenSid);
        }
        return TRUE;
    }

    PSID owner = NULL;
    if (self != NULL && desktopOwner (self, ownerBuffer, sizeof ownerBuffer, &owner))
    {
        describe (owner, target);
        target->root = HKEY_USERS;
        _snwprintf (target->subkey, 255, L"%ls\\Environment", target->sid);
        return TRUE;
    }
    if (self != NULL)
        describe (self, target);
    return TRUE;
}

/* The PATH value as stored (not expanded), its type, and whether it exists. */
static wchar_t* readPath (HKEY key, DWORD* type, BOOL* exists, size_t* length)
{
    DWORD bytes = 0;
    *exists = FALSE;
    *type = REG_EXPAND_SZ;
    *length = 0;
    for (;;)
    {
        LONG status = RegQueryValueExW (key, L"Path", NULL, type, NULL, &bytes);
        if (status == ERROR_FILE_NOT_FOUND)
        {
            *type = REG_EXPAND_SZ;
            return (wchar_t*) calloc (1, sizeof (wchar_t));
        }
        if (status != ERROR_SUCCESS)
            return NULL;

        wchar_t* text = (wchar_t*) calloc (bytes / sizeof (wchar_t) + 1, sizeof (wchar_t));
        if (text == NULL)
            return NULL;
        DWORD got = bytes;
        status = RegQueryValueExW (key, L"Path", NULL, type, (BYTE*) text, &got);
        if (status == ERROR_MORE_DATA)
        {
            free (text);
            continue;   /* it grew in between */
        }
        if (status != ERROR_SUCCESS || (*type != REG_SZ && *type != REG_EXPAND_SZ))
        {
            free (text);
            return NULL;
        }
        size_t n = got / sizeof (wchar_t);
        while (n > 0 && text[n - 1] == 0)
            --n;   /* the stored terminator, if any */
        text[n] = 0;
        *exists = TRUE;
        *length = n;
        return text;
    }
}

static BOOL sameEntry (const wchar_t* entry, size_t length, const wchar_t* folder, size_t folderLength)
{
    if (length == folderLength + 1 && entry[folderLength] == L'\\')
        length = folderLength;
    if (length != folderLength)
        return FALSE;
    return CompareStringOrdinal (entry, (int) length, folder, (int) folderLength, TRUE) == CSTR_EQUAL;
}

static BOOL hasEntry (const wchar_t* path, size_t length, const wchar_t* folder, size_t folderLength)
{
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i)
        if (i == length || path[i] == L';')
        {
            if (sameEntry (path + start, i - start, folder, folderLength))
                return TRUE;
            start = i + 1;
        }
    return FALSE;
}

/* Every entry but the folder's, in order, separators and empty entries kept; the result has
   no entries at all (*none) when the folder was the only one. */
static size_t withoutEntry (const wchar_t* path, size_t length, const wchar_t* folder, size_t folderLength,
                            wchar_t* out, BOOL* none)
{
    size_t written = 0, start = 0, kept = 0;
    for (size_t i = 0; i <= length; ++i)
        if (i == length || path[i] == L';')
        {
            if (! sameEntry (path + start, i - start, folder, folderLength))
            {
                if (kept++ > 0)
                    out[written++] = L';';
                memcpy (out + written, path + start, (i - start) * sizeof (wchar_t));
                written += i - start;
            }
            start = i + 1;
        }
    out[written] = 0;
    *none = kept == 0;
    return written;
}

int wmain (int argc, wchar_t** argv)
{
    if (argc < 3 || (wcscmp (argv[1], L"add") != 0 && wcscmp (argv[1], L"remove") != 0))
    {
        say (L"usage: path-entry add <folder> | path-entry remove <folder> [<user SID>]");
        return failed;
    }
    const BOOL adding = wcscmp (argv[1], L"add") == 0;
    const wchar_t* folder = argv[2];
    size_t folderLength = wcslen (folder);
    while (folderLength > 1 && folder[folderLength - 1] == L'\\')
        --folderLength;
    if (folderLength == 0 || wcschr (folder, L';') != NULL)
    {
        say (L"path-entry: \"%ls\" cannot be a PATH entry", folder);
        return failed;
    }

    Target target;
    if (! chooseTarget (argc > 3 ? argv[3] : NULL, &target))
        return failed;

    HKEY key = NULL;
    LONG status = RegCreateKeyExW (target.root, target.subkey, 0, NULL, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, NULL, &key, NULL);
    if (status != ERROR_SUCCESS)
    {
        say (L"path-entry: the environment of %ls could not be opened (error %ld)%ls", target.account, status,
             target.root == HKEY_USERS ? L": that account may not be signed in" : L"");
        return failed;
    }

    DWORD type = REG_EXPAND_SZ;
    BOOL exists = FALSE;
    size_t length = 0;
    wchar_t* path = readPath (key, &type, &exists, &length);
    if (path == NULL)
    {
        say (L"path-entry: the PATH of %ls could not be read, or is not text", target.account);
        RegCloseKey (key);
        return failed;
    }

    int result = unchanged;
    wchar_t* updated = (wchar_t*) calloc (length + folderLength + 3, sizeof (wchar_t));
    size_t updatedLength = 0;
    BOOL deleteValue = FALSE;

    if (updated == NULL)
        result = failed;
    else if (adding)
    {
        if (! hasEntry (path, length, folder, folderLength))
        {
            /* A PATH that exists, even empty, gets a separator first, so that taking the entry
               away again gives back exactly what was there. */
            memcpy (updated, path, length * sizeof (wchar_t));
            updatedLength = length;
            if (exists)
                updated[updatedLength++] = L';';
            memcpy (updated + updatedLength, folder, folderLength * sizeof (wchar_t));
            updatedLength += folderLength;
            updated[updatedLength] = 0;
            result = updatedLength > MAXIMUM_PATH_VALUE ? tooLong : changed;
        }
    }
    else if (exists && hasEntry (path, length, folder, folderLength))
    {
        BOOL none = FALSE;
        updatedLength = withoutEntry (path, length, folder, folderLength, updated, &none);
        deleteValue = none;
        result = changed;
    }

    if (result == changed)
    {
        status = deleteValue ? RegDeleteValueW (key, L"Path")
                             : RegSetValueExW (key, L"Path", 0, type, (const BYTE*) updated,
                                               (DWORD) ((updatedLength + 1) * sizeof (wchar_t)));
        if (status != ERROR_SUCCESS)
        {
            say (L"path-entry: the PATH of %ls could not be written (error %ld)", target.account, status);
            result = failed;
        }
    }
    else if (result == tooLong)
        say (L"path-entry: the PATH of %ls holds %u characters; with %ls it would be longer than Windows allows (%u)",
             target.account, (unsigned) length, folder, (unsigned) MAXIMUM_PATH_VALUE);

    if (result == changed || result == unchanged)
        wprintf (target.root == HKEY_USERS ? L"%ls %ls" : L"%ls", target.sid, target.account);

    free (updated);
    free (path);
    RegCloseKey (key);
    return result;
}

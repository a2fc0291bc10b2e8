/* Preloaded into corvane-align by a test: a file system that, like some network and FUSE ones,
   refuses both renameat2 (RENAME_NOREPLACE) and hard links. Each refusal is noted in the file
   named by CORVANE_REFUSALS_LOG, so the test knows the program met them. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static void note (const char* what)
{
    const char* log = getenv ("CORVANE_REFUSALS_LOG");
    FILE* f = log != NULL ? fopen (log, "a") : NULL;
    if (f != NULL)
    {
        fprintf (f, "%s\n", what);
        fclose (f);
    }
}

int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    if ((flags & RENAME_NOREPLACE) != 0)
    {
        note ("renameat2");
        errno = EINVAL;
        return -1;
    }
    return (int) syscall (SYS_renameat2, fromFolder, from, toFolder, to, flags);
}

int link (const char* from, const char* to)
{
    (void) from;
    (void) to;
    note ("link");
    errno = EPERM;
    return -1;
}

int linkat (int fromFolder, const char* from, int toFolder, const char* to, int flags)
{
    (void) fromFolder;
    (void) from;
    (void) toFolder;
    (void) to;
    (void) flags;
    note ("linkat");
    errno = EPERM;
    return -1;
}

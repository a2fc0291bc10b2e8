#pragma once

namespace crv::align
{

/** The exit statuses of corvane-align, as listed by --help. */
enum ExitStatus
{
    exitAligned = 0,      // every target was accepted
    exitRejected = 1,     // at least one target was rejected; its error is in the report
    exitUsage = 2,        // usage or input error; nothing was written
    exitCancelled = 130   // Ctrl-C (or SIGTERM); nothing was written
};

} // namespace crv::align

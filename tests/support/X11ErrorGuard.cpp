/*
 * Initialises Xlib's threading before its other calls, then installs error handlers that just
 * return, on Linux only.
 */
#include "X11ErrorGuard.h"

#if defined(__linux__)
 #include <X11/Xlib.h>
#endif

namespace crv::test
{

void ignoreHarmlessX11Errors()
{
   #if defined(__linux__)
    XInitThreads();
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    XSetIOErrorHandler ([] (Display*) { return 0; });
   #endif
}

} // namespace crv::test

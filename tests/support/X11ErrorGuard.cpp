#include "X11ErrorGuard.h"

#include <X11/Xlib.h>

namespace crv::test
{

void ignoreHarmlessX11Errors()
{
    XInitThreads();
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    XSetIOErrorHandler ([] (Display*) { return 0; });
}

} // namespace crv::test

#pragma once

namespace crv::test
{

/** Under Xvfb without a window manager the first harmless X error (BadAtom) would end a console
    process, because the framework installs its X error handler only for applications. Call this
    first in main. Does nothing when no display is set. */
void ignoreHarmlessX11Errors();

} // namespace crv::test

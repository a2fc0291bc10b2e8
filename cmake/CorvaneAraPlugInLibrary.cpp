// The ARA library's plug-in side, as the framework's ARA plug-in wrapper compiles it: the framework's
// headers first, so that the ARA assertion and debug settings are the framework's.
#include <juce_audio_processors/juce_audio_processors.h>

#include <ARA_Library/PlugIn/ARAPlug.cpp>
#include <ARA_Library/Dispatch/ARAPlugInDispatch.cpp>
#include <ARA_Library/Utilities/ARAPitchInterpretation.cpp>
#include <ARA_Library/Utilities/ARAChannelArrangement.cpp>

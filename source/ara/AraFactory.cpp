#include "AraDocument.h"

#if JucePlugin_Enable_ARA

// The framework's plug-in wrapper asks for this when the host looks for the ARA factory. The
// factory's strings are the JucePlugin_* values this file is compiled with (see CMakeLists.txt).
const ARA::ARAFactory* JUCE_CALLTYPE createARAFactory()
{
    return juce::ARADocumentControllerSpecialisation::createARAFactory<crv::Document>();
}

#endif

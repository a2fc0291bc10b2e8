#include "Processor.h"

// The framework's plug-in wrappers create one processor per plug-in instance through this hook.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new crv::Processor();
}

#include "Processor.h"
#include "ProcessorEditor.h"

// The framework's plug-in wrappers create one processor per plug-in instance through this hook.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    crv::Processor::setEditorFactory (crv::createProcessorEditor);
    return new crv::Processor();
}

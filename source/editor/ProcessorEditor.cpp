/*
 * Creates a new Editor for the processor; the caller owns it.
 */
#include "ProcessorEditor.h"
#include "Editor.h"

namespace crv
{

juce::AudioProcessorEditor* createProcessorEditor (Processor& processor)
{
    return new Editor (processor);
}

} // namespace crv

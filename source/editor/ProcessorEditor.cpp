// The processor's window lives with the editor, so the session library needs no editor header.
#include "Editor.h"

namespace crv
{

juce::AudioProcessorEditor* Processor::createEditor()
{
    return new Editor (*this);
}

} // namespace crv

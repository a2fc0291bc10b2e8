#pragma once

#include "Processor.h"

namespace crv
{

/** The plug-in window of a processor; what a program registers with Processor::setEditorFactory. */
juce::AudioProcessorEditor* createProcessorEditor (Processor& processor);

} // namespace crv

// Linked into the programs that open windows: they register the real editor at start-up, as
// the plug-in's entry point does.
#include "ProcessorEditor.h"

namespace
{
    const bool editorRegistered = (crv::Processor::setEditorFactory (crv::createProcessorEditor), true);
}

// The framework's ARA audio readers. juce_audio_formats compiles them only when the whole module is
// built for an ARA plug-in; the core library is built without ARA so that programs without the
// GUI library can link it, so they are compiled here, inside the GUI library.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <juce_audio_processors/utilities/ARA/juce_ARADocumentControllerCommon.cpp>
#include <juce_audio_formats/format/juce_ARAAudioReaders.cpp>

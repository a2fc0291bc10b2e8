#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace crv::test
{

/** The built Corvane.vst3, loaded through the framework's own VST3 hosting. Message thread only;
    the instance is made once per test executable and shared. */
class PluginHost
{
public:
    /** What the framework's hosting loads: the bundle, or on Windows the module file inside it.
        The environment variable CORVANE_VST3_MODULE replaces the built one. */
    static juce::File bundle();

    /** The shared library inside the bundle. */
    static juce::File moduleBinary();

    /** The description the framework reads from the module's factory. */
    static const juce::PluginDescription& description();

    /** A new instance of the plug-in; fails the test when it cannot be made. */
    static std::unique_ptr<juce::AudioPluginInstance> createInstance (double sampleRate = 48000.0, int blockSize = 512);
};

} // namespace crv::test

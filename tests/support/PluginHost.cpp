/*
 * Resolves which VST3 module the tests load and hosts it through JUCE. The bundle path feeds a
 * scan, the scan yields one description, and new instances are created from that description.
 */
#include "PluginHost.h"

#include <gtest/gtest.h>

namespace crv::test
{

juce::File PluginHost::bundle()
{
    // CORVANE_VST3_MODULE names an installed copy instead of the built one (the package tests).
    const auto installed = juce::SystemStats::getEnvironmentVariable ("CORVANE_VST3_MODULE", {});
    return juce::File (installed.isNotEmpty() ? installed : juce::String (CORVANE_VST3_BUNDLE));
}

juce::File PluginHost::moduleBinary()
{
   #if JUCE_WINDOWS
    return bundle();
   #else
    return bundle().getChildFile ("Contents/x86_64-linux/Corvane.so");
   #endif
}

const juce::PluginDescription& PluginHost::description()
{
    // The scan runs on the first call only and its outcome is kept, even an empty description
    // after a failed scan. Changing the environment variable later therefore does not alter what
    // this returns.
    static const juce::PluginDescription found = []
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundle().getFullPathName());
        EXPECT_EQ (types.size(), 1) << "no plug-in in " << bundle().getFullPathName();
        return types.isEmpty() ? juce::PluginDescription() : *types[0];
    }();
    return found;
}

std::unique_ptr<juce::AudioPluginInstance> PluginHost::createInstance (double sampleRate, int blockSize)
{
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (description(), sampleRate, blockSize, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

} // namespace crv::test

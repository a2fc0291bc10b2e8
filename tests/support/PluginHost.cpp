#include "PluginHost.h"

#include <gtest/gtest.h>

namespace crv::test
{

juce::File PluginHost::bundle()
{
    return juce::File (CORVANE_VST3_BUNDLE);
}

const juce::PluginDescription& PluginHost::description()
{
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

#include "PluginHost.h"

#include <gtest/gtest.h>

using crv::test::PluginHost;

TEST (PluginModule, ReportsItsIdentity)
{
    const auto& d = PluginHost::description();
    EXPECT_EQ (d.name, "Corvane");
    EXPECT_EQ (d.manufacturerName, "Quillmoor");
    EXPECT_EQ (d.version, "2.0.0");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_TRUE (d.category.contains ("Fx")) << d.category;
    EXPECT_TRUE (d.category.contains ("Tools")) << d.category;
}

TEST (PluginModule, DeclaresTargetReferenceAndOutputBuses)
{
    auto plugin = PluginHost::createInstance();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), "Corvane");
    ASSERT_EQ (plugin->getBusCount (true), 2);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Target");
    EXPECT_EQ (plugin->getBus (true, 1)->getName(), "Reference");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_TRUE (plugin->getBus (true, 0)->isEnabled());
    EXPECT_FALSE (plugin->getBus (true, 1)->isEnabled());   // the sidechain is off by default
    EXPECT_EQ (plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);
    EXPECT_EQ (plugin->getLatencySamples(), 0);
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (plugin->acceptsMidi());
}

#if JUCE_LINUX
TEST (PluginModule, ExportsOnlyItsEntryPointsAndCarriesLua)
{
    // The interpreter is compiled in with hidden symbols: nothing of it may be exported (it would
    // clash with a host's own Lua), and the module must not need a Lua library at run time.
    const auto binary = PluginHost::bundle().getChildFile ("Contents/x86_64-linux/Corvane.so");
    ASSERT_TRUE (binary.existsAsFile()) << binary.getFullPathName();

    juce::ChildProcess nm;
    ASSERT_TRUE (nm.start (juce::StringArray { "nm", "-D", "--defined-only", binary.getFullPathName() }));
    const auto exported = nm.readAllProcessOutput();

    for (auto* entry : { " GetPluginFactory", " ModuleEntry", " ModuleExit" })
        EXPECT_TRUE (exported.contains (entry)) << entry;
    EXPECT_FALSE (exported.contains ("lua_")) << "Lua symbols are exported";
    EXPECT_FALSE (exported.contains ("luaL_"));

    juce::ChildProcess ldd;
    ASSERT_TRUE (ldd.start (juce::StringArray { "ldd", binary.getFullPathName() }));
    const auto libraries = ldd.readAllProcessOutput();
    EXPECT_FALSE (libraries.contains ("liblua")) << libraries;
    EXPECT_FALSE (libraries.contains ("not found")) << libraries;
}
#endif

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

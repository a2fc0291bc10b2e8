// Test runner main for suites that need the framework's message loop (timers, the message
// thread, hosted plug-ins).
#include "X11ErrorGuard.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    crv::test::ignoreHarmlessX11Errors();
    juce::ScopedJuceInitialiser_GUI framework;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}

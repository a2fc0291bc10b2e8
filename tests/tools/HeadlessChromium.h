#pragma once

// Debian's Chromium for the tests that open the aligner's page as a user would.

#include <juce_core/juce_core.h>

#if ! defined(_WIN32)
 #include <unistd.h>
#endif

namespace crv::test
{

/** Debian's chromium, or an empty file where none is installed. */
inline juce::File chromium()
{
    for (auto path : { "/usr/bin/chromium", "/usr/bin/chromium-browser" })
        if (juce::File (path).existsAsFile())
            return juce::File (path);
    return {};
}

/** Runs headless chromium with arguments and a fresh profile; returns its standard output.
    Nothing reaches the network: the closed network here refuses its background connections. */
inline juce::String runChromium (const juce::File& profile, const juce::StringArray& arguments)
{
    juce::StringArray command { chromium().getFullPathName(), "--headless", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.getFullPathName() };
#if ! defined(_WIN32)
    // Chromium's sandbox refuses to start as root, and only then.
    if (::geteuid() == 0)
        command.add ("--no-sandbox");
#endif
    command.addArray (arguments);
    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return {};
    const auto out = process.readAllProcessOutput();
    process.waitForProcessToFinish (120000);
    return out;
}

} // namespace crv::test

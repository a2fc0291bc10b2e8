#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace crv::test
{

/** How a session's "Boom" track carries Corvane, as Ardour 7.3 lets a user set it up. */
struct ArdourLayout
{
    int channels = 1;         // of both tracks: 1 mono, 2 stereo
    bool strictIo = true;     // the default for tracks made in Ardour's window
    int sidechainPorts = 1;   // ports of the "Reference" side-chain: 0 means none added

    juce::String describe() const;
};

/** The gain g that makes g * expected closest to actual over [begin, end), and how far apart
    they stay (the residual's energy over the actual's, as an amplitude ratio). */
struct Fit
{
    double gain = 0.0, residual = 1.0;
};

Fit fit (const juce::AudioBuffer<float>& actual, int actualChannel, const std::function<double (int)>& expected,
         int begin, int end);

/** What the master must carry from the boom's take unchanged (up to the panner's gain): its
    first channel, up to sample until. render() reads it to tell a render the host spoiled by
    itself from one the plug-in got wrong. */
struct PassedThrough
{
    const juce::AudioBuffer<float>& boom;
    int until = 0;
};

/** Ardour 7.3 run headless: sessions made by ardour7-lua on the Dummy backend, rendered by
    ardour7-export. Every session holds two tracks: "Lav" feeds Corvane's side-chain (and not the
    master bus), "Boom" carries Corvane first in its chain and reaches the master bus alone. */
class ArdourHost
{
public:
    /** True when the headless tools are installed. */
    static bool isInstalled();

    /** A host whose configuration, caches and sessions live in folder. */
    explicit ArdourHost (const juce::File& folder);

    /** Makes a session at rate with both tracks recorded from the Dummy backend for about
        seconds, then replaces every recorded file with lav and boom (cut or padded with silence
        to the recorded length, in the recorded format). Returns the session folder, or an
        invalid file after failing the test. */
    juce::File makeSession (const juce::String& name, const ArdourLayout& layout, double rate,
                            const juce::AudioBuffer<float>& lav, const juce::AudioBuffer<float>& boom,
                            double seconds);

    /** Puts state (the plug-in's own bytes) into the saved session's Corvane, as a host restores
        it when the project is reopened. */
    bool storePluginState (const juce::File& session, const juce::MemoryBlock& state);

    /** The plug-in's own bytes as the saved session holds them. */
    juce::MemoryBlock pluginState (const juce::File& session);

    /** The master bus of the session's range, as 32-bit float, shifted so that sample i is where
        sample i of the boom's take plays (a roll that started late under load puts the take
        elsewhere on the timeline). Tried again up to three times: Ardour 7.3's export tool now and then
        aborts by itself, and now and then spoils a render by itself, also on sessions without
        plug-ins (see hostFault). */
    juce::AudioBuffer<float> render (const juce::File& session, const PassedThrough& expected);

    /** How often an export had to be tried again since this host was made. */
    int exportRetries() const noexcept { return retries; }

    /** What the host itself spoiled in the renders tried again, one line each. */
    const juce::StringArray& hostFaults() const noexcept { return faults; }

    /** Why a render cannot be the plug-in's doing, or an empty string. Ardour 7.3's export tool
        sometimes writes a value far out of range into the first sample of every other block of
        one channel (also with no plug-in on the track), or plays the whole take a few samples
        early.
        A plug-in cannot make either: the takes hold nothing beyond full scale and the plug-in
        adds no gain before a correction, and a plug-in without latency cannot play its input
        early. */
    static juce::String hostFault (const juce::AudioBuffer<float>& render, const PassedThrough& expected);

    /** Length in samples of the recorded takes of the last session made. */
    int recordedLength() const noexcept { return recorded; }

private:
    bool runLua (const juce::String& script, juce::String& output);

    juce::File folder;
    int retries = 0;
    int recorded = 0;
    juce::StringArray faults;
};

} // namespace crv::test

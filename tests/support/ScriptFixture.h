#pragma once

#include "AnalysisContext.h"
#include "ScriptRuntime.h"
#include "TestAudio.h"

#include <algorithm>
#include <memory>

namespace crv::test
{

/** A real interpreter with the real native services over the given clips, with the embedded
    analysis module loaded, for driving the module's functions directly from tests. The signals
    are converted to the analysis rate as a run would. */
class ScriptFixture
{
public:
    ScriptFixture (std::vector<ClipPtr> primaries, ClipPtr target);

    /** Runs code after the module; "" on success, else the interpreter's error text. */
    juce::String run (const juce::String& code);

    /** Runs code that returns one number (NaN and a test failure otherwise). */
    double number (const juce::String& code);

    /** Runs code that returns an array of numbers. */
    std::vector<double> numbers (const juce::String& code);

    /** Runs code that returns a string. */
    juce::String string (const juce::String& code);

    std::atomic<bool>& cancelFlag() noexcept { return cancel; }
    const juce::AudioBuffer<float>& rendered() const noexcept { return context->result.rendered; }
    int written() const noexcept { return context->written; }
    AnalysisContext& analysisContext() noexcept { return *context; }
    lua_State* state() const noexcept { return runtime->state(); }

    /** The error the module load gave, empty when it loaded. */
    const juce::String& loadError() const noexcept { return moduleError; }

private:
    std::vector<ClipPtr> primaryClips;
    std::atomic<bool> cancel { false };
    std::unique_ptr<AnalysisContext> context;
    std::unique_ptr<ScriptRuntime> runtime;
    juce::String moduleError;
};

/** The position prefix the interpreter puts before errors raised in the analysis module, for a
    message raised at a given line: [string "<first line of the module>..."]:<line>: */
juce::String modulePositionPrefix();

} // namespace crv::test

namespace crv::test
{

/** A number as Lua source text that reads back exactly. */
juce::String num (double value);

/** The text after the module's position prefix "[string "..."]:LINE: ", or the whole error
    marked as such when the prefix is not there. */
juce::String moduleMessage (const juce::String& error);

/** The full error texts of a failure raised with message at any module line containing needle. */
std::vector<juce::String> moduleErrors (const std::string& needle, const juce::String& message);

inline bool oneOf (const std::vector<juce::String>& texts, const juce::String& text)
{
    return std::find (texts.begin(), texts.end(), text) != texts.end();
}

} // namespace crv::test

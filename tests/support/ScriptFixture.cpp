/*
 * Evaluates Lua snippets against the loaded analysis module, hands their results back as C++
 * values, and builds the error texts the module is expected to raise. The constructor prepares and
 * converts the context before the runtime is built on it; the evaluating methods then share that
 * runtime's one Lua state. The free functions derive line numbers from the module's source, so
 * expectations follow edits to it.
 */
#include "ScriptFixture.h"
#include "AnalysisModuleSource.h"
#include "AnalysisRateConversion.h"

#include <gtest/gtest.h>

#include <sstream>

namespace crv::test
{

ScriptFixture::ScriptFixture (std::vector<ClipPtr> primaries, ClipPtr target)
    : primaryClips (std::move (primaries))
{
    // The parameter primaries has already been moved from here, so the member is passed.
    context = std::make_unique<AnalysisContext> (primaryClips, target, cancel, nullptr);
    // Sized from the target clip before the rate conversion, then cleared, so samples no script
    // has written read as zero.
    context->result.rendered.setSize (target->audio.getNumChannels(), target->audio.getNumSamples());
    context->result.rendered.clear();
    EXPECT_TRUE (convertToAnalysisRate (*context));
    runtime = std::make_unique<ScriptRuntime> (*context);
    moduleError = runtime->loadModule();
    EXPECT_TRUE (moduleError.isEmpty()) << moduleError;
}

juce::String ScriptFixture::run (const juce::String& code)
{
    // No results are requested from the chunk, so the stack top must come back unchanged.
    const int top = lua_gettop (state());
    auto error = runtime->runChunk (code.toStdString());
    EXPECT_EQ (lua_gettop (state()), top);
    return error;
}

double ScriptFixture::number (const juce::String& code)
{
    const int top = lua_gettop (state());
    auto error = runtime->runChunk (code.toStdString(), 1);
    if (error.isNotEmpty())
    {
        ADD_FAILURE() << error;
        return std::nan ("");
    }
    int isNumber = 0;
    // Lua also converts numeric strings, so a chunk returning "1.5" passes as 1.5.
    const double value = lua_tonumberx (state(), -1, &isNumber);
    EXPECT_TRUE (isNumber) << "not a number: " << code;
    lua_settop (state(), top);
    return isNumber ? value : std::nan ("");
}

std::vector<double> ScriptFixture::numbers (const juce::String& code)
{
    const int top = lua_gettop (state());
    auto error = runtime->runChunk (code.toStdString(), 1);
    std::vector<double> values;
    if (error.isNotEmpty())
    {
        ADD_FAILURE() << error;
        return values;
    }
    if (! lua_istable (state(), -1))
    {
        ADD_FAILURE() << "not a table: " << code;
        lua_settop (state(), top);
        return values;
    }
    const auto length = (lua_Integer) lua_rawlen (state(), -1);
    for (lua_Integer i = 1; i <= length; ++i)
    {
        lua_rawgeti (state(), -1, i);
        // The table stays at -1 between rounds because each element is popped. An element that
        // does not convert is stored as 0.
        values.push_back (lua_tonumberx (state(), -1, nullptr));
        lua_pop (state(), 1);
    }
    lua_settop (state(), top);
    return values;
}

juce::String ScriptFixture::string (const juce::String& code)
{
    const int top = lua_gettop (state());
    auto error = runtime->runChunk (code.toStdString(), 1);
    if (error.isNotEmpty())
    {
        ADD_FAILURE() << error;
        return {};
    }
    size_t length = 0;
    const char* text = lua_tolstring (state(), -1, &length);
    juce::String value = text != nullptr ? juce::String::fromUTF8 (text, (int) length) : juce::String();
    // The text belongs to Lua and may be collected once popped, so it is copied before the stack
    // is reset.
    lua_settop (state(), top);
    return value;
}

juce::String modulePositionPrefix()
{
    // The interpreter's short name of a chunk named by its own multi-line text.
    // (a multi-line source keeps its first line, cut to 45 bytes, then "...").
    const auto& text = analysisModuleSource();
    // With a first line of 60 characters 45 are kept; with one of 20, all 20.
    const auto firstLine = text.substr (0, std::min<size_t> (text.find ('\n'), 45));
    return "[string \"" + juce::String (firstLine) + "...\"]:";
}

} // namespace crv::test

namespace crv::test
{

juce::String num (double value)
{
    // Seventeen significant digits are enough to restore any finite double; 0.1 becomes
    // 0.10000000000000001.
    return juce::String::formatted ("%.17g", value);
}

juce::String moduleMessage (const juce::String& error)
{
    const auto prefix = modulePositionPrefix();
    if (! error.startsWith (prefix))
        return "(no module prefix) " + error;
    const auto rest = error.substring (prefix.length());
    const auto line = rest.upToFirstOccurrenceOf (": ", false, false);
    if (line.isEmpty() || ! line.containsOnly ("0123456789"))
        return "(no line number) " + error;
    // Only the first ": " ends the position, so "12: bad: value" after the prefix gives "bad:
    // value".
    return rest.fromFirstOccurrenceOf (": ", false, false);
}

std::vector<juce::String> moduleErrors (const std::string& needle, const juce::String& message)
{
    std::vector<juce::String> texts;
    std::istringstream lines (analysisModuleSource());
    std::string line;
    for (int number = 1; std::getline (lines, line); ++number)
        if (line.find (needle) != std::string::npos)
            texts.push_back (modulePositionPrefix() + juce::String (number) + ": " + message);
    return texts;
}

} // namespace crv::test

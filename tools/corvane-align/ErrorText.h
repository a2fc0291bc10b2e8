#pragma once

#include <juce_core/juce_core.h>

#include <exception>

namespace crv::align
{

/** An exception's message as text. The aligner's messages carry paths and file names in UTF-8;
    taking what() as a plain C string would garble every non-ASCII letter. */
inline juce::String messageOf (const std::exception& e)
{
    return juce::String::fromUTF8 (e.what());
}

} // namespace crv::align

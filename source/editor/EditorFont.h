#pragma once

#include <juce_graphics/juce_graphics.h>

namespace crv
{

/** The framework's default typeface at height: the one place fonts are made, because the Font
    constructors differ between framework versions. */
inline juce::Font editorFont (float height)
{
   #if JUCE_MAJOR_VERSION >= 8
    return juce::Font (juce::FontOptions (height));
   #else
    return juce::Font (height);
   #endif
}

} // namespace crv

#pragma once

#include <juce_core/juce_core.h>

#include <stdexcept>

namespace crv
{

/** A failure the user sees: its text is the exact status message. Every command catches it and
    shows the text in the status line. */
struct SessionError : std::runtime_error
{
    explicit SessionError (const juce::String& message)
        : std::runtime_error (message.toStdString()) {}
};

} // namespace crv

#pragma once

// What the files that call REAPER share: the typed look-up of a function by its own name, the
// failure whose text is the status message, and the reading of the text REAPER writes.

#include "ReaperHost.h"

#include <cstring>
#include <stdexcept>
#include <vector>

// Looks a REAPER function up by its own name, typed by the declaration of the same name.
#define CRV_REAPER_FUNCTION(host, name) (host).function<crv::reaper::api::name> (#name)
#define CRV_REAPER_SOFT_FUNCTION(host, name) (host).softFunction<crv::reaper::api::name> (#name)

namespace crv::reaper
{

using Failure = std::runtime_error;

[[noreturn]] inline void fail (const char* message) { throw Failure (message); }

constexpr int fileNameBufferSize = 32768;

constexpr const char* itemChangedMessage = "The captured project or item changed. Capture again.";

/** The text REAPER wrote into buffer, up to its terminator or the buffer's end. */
inline juce::String readUtf8 (const std::vector<char>& buffer)
{
    const auto length = strnlen (buffer.data(), buffer.size());
    return juce::String::fromUTF8 (buffer.data(), (int) length);
}

} // namespace crv::reaper

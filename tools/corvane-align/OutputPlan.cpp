/*
 * Keeps one map from file key to description. Reads and writes are entered alike, so a later claim
 * on the same file finds the earlier entry and names it.
 */
#include "OutputPlan.h"

#include "AudioInput.h"
#include "Platform.h"

namespace crv::align
{

void OutputPlan::addInput (const juce::File& file)
{
    // Repeated inputs are allowed: emplace keeps the first entry.
    claims.emplace (platform::fileKey (file), "an input");
}

void OutputPlan::claim (const juce::File& file, const juce::String& what)
{
    const auto key = platform::fileKey (file);
    if (const auto other = claims.find (key); other != claims.end())
    {
        throw InputError ((file.getFullPathName() + ": " + what + " would replace " + other->second
                           + "; not overwritten").toStdString());
    }
    claims.emplace (key, what);
}

bool OutputPlan::isClaimed (const juce::File& file) const
{
    return claims.count (platform::fileKey (file)) != 0;
}

} // namespace crv::align

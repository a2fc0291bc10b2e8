#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace crv::align
{

/** The few iXML fields a shooting day needs, read by plain search over text of bounded size: no
    parser that a hostile chunk could send into a loop, and linear time whatever the text. */
struct IxmlFields
{
    juce::String scene, take, fileSet;      // fileSet: the FILE_SET's FAMILY_UID
    juce::StringArray trackNames;           // by channel; empty without a TRACK_LIST
    std::optional<juce::int64> samplesSinceMidnight;
    double timestampRate = 0.0;             // the rate of samplesSinceMidnight; 0: the file's own

    static IxmlFields parse (const juce::String& text, int channels);
};

/** The scene and take that a bext description carries as "sSCENE=12A" and "sTAKE=3" lines. */
void sceneAndTakeFromBext (const juce::String& description, juce::String& scene, juce::String& take);

} // namespace crv::align

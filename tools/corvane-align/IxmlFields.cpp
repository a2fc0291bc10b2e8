/*
 * Picks scene, take, file set, time stamp and track names out of iXML text by searching for
 * literal tags, and scene and take out of the lines of a bext description. IxmlFields::parse cuts
 * the text to a fixed length, then reads single values through field and walks the track list with
 * element. What is missing or malformed leaves its field empty instead of raising an error.
 */
#include "IxmlFields.h"

namespace crv::align
{

namespace
{
    constexpr int longestText = 1 << 20;

    /** The text between the next <tag> and its </tag> from start, or nothing; start moves past it. */
    std::optional<juce::String> element (const juce::String& text, const juce::String& tag, int& start, int end)
    {
        // The tag must match exactly, so "<TRACK>" does not match "<TRACK_LIST>", nor a tag with
        // attributes.
        const auto open = "<" + tag + ">";
        const auto close = "</" + tag + ">";
        const int from = text.indexOf (start, open);
        if (from < 0 || from >= end)
            return std::nullopt;
        const int to = text.indexOf (from + open.length(), close);
        if (to < 0 || to > end)
            return std::nullopt;
        // Only a hit moves start. In "<TAKE>3</TAKE>" the value is "3" and start becomes 14.
        start = to + close.length();
        return text.substring (from + open.length(), to);
    }

    juce::String field (const juce::String& text, const juce::String& tag, int from = 0, int end = -1)
    {
        int start = from;
        const auto value = element (text, tag, start, end < 0 ? text.length() : end);
        return value ? value->trim().replace ("&amp;", "&").replace ("&lt;", "<").replace ("&gt;", ">") : juce::String();
    }

    std::optional<juce::int64> number (const juce::String& text)
    {
        // Signs, points and inner spaces make the value count as absent.
        if (text.isEmpty() || ! text.containsOnly ("0123456789"))
            return std::nullopt;
        return text.getLargeIntValue();
    }
}

IxmlFields IxmlFields::parse (const juce::String& whole, int channels)
{
    const auto text = whole.substring (0, longestText);
    IxmlFields fields;
    fields.scene = field (text, "SCENE");
    fields.take = field (text, "TAKE");
    fields.fileSet = field (text, "FAMILY_UID");

    const auto hi = number (field (text, "TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI"));
    const auto lo = number (field (text, "TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO"));
    // Both halves are needed: high 1 and low 5 give 4294967301.
    if (hi && lo)
        fields.samplesSinceMidnight = (*hi << 32) + *lo;
    fields.timestampRate = field (text, "TIMESTAMP_SAMPLE_RATE").getDoubleValue();

    int listStart = 0;
    if (const auto list = element (text, "TRACK_LIST", listStart, text.length()))
    {
        juce::StringArray names;
        for (int ch = 0; ch < channels; ++ch)
            names.add ({});
        bool any = false;
        int at = 0;
        while (const auto track = element (*list, "TRACK", at, list->length()))
        {
            const auto index = number (field (*track, "CHANNEL_INDEX"));
            const auto interleave = number (field (*track, "INTERLEAVE_INDEX"));
            // The interleave index is the channel in this file; the channel index, the recorder's
            // input, is the same in a poly file that says nothing else.
            const auto channel = interleave ? interleave : index;
            // Channels count from 1, so 3 fills names[2]. The range check also protects the cast
            // to int.
            if (channel && *channel >= 1 && *channel <= channels)
            {
                names.set ((int) *channel - 1, field (*track, "NAME"));
                any = true;
            }
        }
        // Without a usable track the list stays empty, rather than full of blank names.
        if (any)
            fields.trackNames = names;
    }
    return fields;
}

// Without a matching line, scene and take keep the caller's values; the last match wins.
void sceneAndTakeFromBext (const juce::String& description, juce::String& scene, juce::String& take)
{
    for (const auto& line : juce::StringArray::fromLines (description))
    {
        if (line.startsWith ("sSCENE="))
            scene = line.fromFirstOccurrenceOf ("=", false, false).trim();
        else if (line.startsWith ("sTAKE="))
            take = line.fromFirstOccurrenceOf ("=", false, false).trim();
    }
}

} // namespace crv::align

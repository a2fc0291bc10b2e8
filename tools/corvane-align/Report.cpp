/*
 * Puts the outcomes of a run into words, as a JSON document and as one summary line per target.
 * For JSON, targetOf builds a tree of juce::var objects, and format lays that tree out as text;
 * targetJson and reportJson share targetOf, so a target looks the same in both. For the summary
 * line, summaryLine picks one of four endings (done before, copied, rejected, aligned) and adds
 * doubtSummary to the last. plainError shortens engine errors for both forms.
 */
#include "Report.h"

#include <algorithm>

namespace crv::align
{

namespace
{
    using Object = juce::DynamicObject;

    // The framework's writer turns BEL into "\a", which JSON does not have; every other control
    // character comes out as a valid escape.
    juce::var text (const juce::String& s)
    {
        return s.replaceCharacter ((juce::juce_wchar) 7, (juce::juce_wchar) 0xfffd);
    }

    juce::var path (const juce::File& file)
    {
        // A file that was never set becomes null rather than an empty string.
        return file == juce::File() ? juce::var() : text (file.getFullPathName());
    }

    juce::var combOf (const SpectrumReport& report, bool measured)
    {
        // The object is reference counted, and the var it is returned as takes ownership.
        auto object = new Object();
        object->setProperty ("comb", measured && ! report.isEmpty() ? juce::var (report.comb) : juce::var());
        return object;
    }

    juce::var pointsOf (const std::vector<DelayPoint>& points)
    {
        juce::Array<juce::var> list;
        list.ensureStorageAllocated ((int) points.size());
        // Each point becomes a pair [time, delay], both in the engine's own units; only
        // summaryLine converts the delay to milliseconds.
        for (const auto& point : points)
            list.add (juce::Array<juce::var> { point.time, point.delay });
        return list;
    }

    juce::var stretchesOf (const std::vector<DoubtfulStretch>& stretches)
    {
        juce::Array<juce::var> list;
        for (const auto& s : stretches)
            list.add (juce::Array<juce::var> { s.start, s.end });
        return list;
    }

    juce::var combTakeOf (const AlignmentResult& r)
    {
        auto object = new Object();
        object->setProperty ("before", r.comb_take_before);
        object->setProperty ("after", r.comb_take_after);
        return object;
    }

    // Members appear in the report in the order they are set here. Most are present for every
    // target, with null where there is nothing to tell, while "copied", "done_before" and
    // "held_frames" are left out unless they apply.
    juce::var targetOf (const TargetOutcome& outcome)
    {
        const auto& r = outcome.result;
        // A refused target's figures are the engine's defaults, not measurements: a comb score
        // of 0 would read as "clean".
        const bool measured = outcome.measured;
        // The value is built before this decides on it, so the arguments must be harmless to
        // compute for a refused target too.
        auto figure = [measured] (const juce::var& value) { return measured ? value : juce::var(); };

        const auto& placed = outcome.placed;
        // Null tells a reader that the name is unknown, which an empty string would not.
        auto optional = [] (const juce::String& s) { return s.isEmpty() ? juce::var() : text (s); };
        auto object = new Object();
        object->setProperty ("file", path (placed.file));
        object->setProperty ("track", optional (placed.track));
        object->setProperty ("scene", optional (placed.scene));
        object->setProperty ("take", optional (placed.take));
        object->setProperty ("position", placed.position);
        if (outcome.copied.isNotEmpty())
            object->setProperty ("copied", outcome.copied);
        if (outcome.doneBefore)
            object->setProperty ("done_before", true);
        object->setProperty ("truncated", placed.truncated);
        if (placed.truncated)
            object->setProperty ("held_frames", placed.heldFrames);
        object->setProperty ("output", path (outcome.output));
        // Such a target has no accepted result either, but it was not refused, so both error
        // members must be null.
        const bool notRun = outcome.copied.isNotEmpty() || outcome.doneBefore;
        object->setProperty ("error", r.isAccepted() || notRun ? juce::var() : text (plainError (r.error)));
        // The full text stays available next to the shortened "error", including the position in
        // the engine's source that plainError removes.
        object->setProperty ("engine_error", r.isAccepted() || notRun ? juce::var() : text (r.error));
        object->setProperty ("confidence", figure (r.confidence));
        object->setProperty ("accepted_by", r.accepted_by.isNotEmpty() ? juce::var (r.accepted_by) : juce::var());
        object->setProperty ("coverage", figure (r.coverage));
        object->setProperty ("gain_db", figure (r.gain_db));
        object->setProperty ("max_rotation", figure (r.max_rotation));
        object->setProperty ("sign", figure (r.sign));
        object->setProperty ("points", figure (pointsOf (r.points)));
        // combOf does its own check, so "before" and "after" remain objects for a refused target,
        // with a null comb inside.
        object->setProperty ("before", combOf (r.before, measured));
        object->setProperty ("after", combOf (r.after, measured));
        object->setProperty ("range", figure (r.range));
        object->setProperty ("doubtful", figure (stretchesOf (r.doubtful)));
        object->setProperty ("worse_after", figure (r.worse_after));
        object->setProperty ("comb_take", figure (combTakeOf (r)));
        return object;
    }

    // Decides between the two array layouts of format. A point such as [1.5, 0.003] holds plain
    // numbers and stays on one line, while the list of points is spread over several. An empty
    // array counts as flat.
    bool holdsContainers (const juce::Array<juce::var>& array)
    {
        return std::any_of (array.begin(), array.end(), [] (auto& v) { return v.isArray() || v.isObject(); });
    }

    // The framework's writer does the escaping and the numbers; this only lays the document out
    // so that it reads well: one member per line, and a flat array such as a [time, delay] point
    // on one line instead of one number per line.
    juce::String format (const juce::var& value, int indent)
    {
        // Members sit two spaces deeper than the bracket that closes them; the opening bracket
        // needs no indent because it follows a name or an indent the caller wrote.
        const auto inner = juce::String::repeatedString (" ", indent + 2);
        const auto outer = juce::String::repeatedString (" ", indent);

        if (auto* object = value.getDynamicObject())
        {
            const auto& properties = object->getProperties();
            if (properties.isEmpty())
                return "{}";

            juce::StringArray members;
            // The name goes through the writer as well, which quotes and escapes it.
            for (const auto& property : properties)
                members.add (inner + juce::JSON::toString (property.name.toString()) + ": " + format (property.value, indent + 2));
            return "{\n" + members.joinIntoString (",\n") + "\n" + outer + "}";
        }

        if (auto* array = value.getArray(); array != nullptr && holdsContainers (*array))
        {
            juce::StringArray elements;
            for (const auto& element : *array)
                elements.add (inner + format (element, indent + 2));
            return "[\n" + elements.joinIntoString (",\n") + "\n" + outer + "]";
        }

        // Numbers, strings, null and flat arrays end the recursion here; true asks for the
        // single-line form.
        return juce::JSON::toString (value, true);
    }

    juce::String polarityName (int polarity)
    {
        // Zero leaves the choice to the engine; otherwise only the sign counts.
        return polarity == 0 ? "auto" : polarity > 0 ? "retain" : "invert";
    }
}

juce::var targetJson (const TargetOutcome& outcome)
{
    return targetOf (outcome);
}

// Adds the newline that format leaves out, so the text can be written to a file as it is.
juce::String formatJson (const juce::var& value)
{
    return format (value, 0) + "\n";
}

juce::String reportJson (const Options& options, const std::vector<TargetOutcome>& outcomes)
{
    juce::Array<juce::var> primaries;
    for (const auto& placed : options.primaries)
    {
        auto object = new Object();
        object->setProperty ("file", path (placed.file));
        object->setProperty ("position", placed.position);
        primaries.add (object);
    }

    juce::Array<juce::var> targets;
    for (const auto& outcome : outcomes)
        targets.add (targetOf (outcome));

    // Held by a plain pointer until the var on the last line takes ownership; the setProperty
    // calls in between only fill it.
    auto root = new Object();
    root->setProperty ("mode", options.settings.phase ? "phase" : "time");
    root->setProperty ("range_ms", options.settings.range);
    root->setProperty ("polarity", polarityName (options.settings.polarity));
    root->setProperty ("primaries", primaries);
    root->setProperty ("targets", targets);

    return format (juce::var (root), 0) + "\n";
}

// Removes the script position that an engine error may start with: [string "core"]:42: no speech
// becomes "no speech". Text that departs from this pattern at any point is returned whole, so no
// message is lost.
juce::String plainError (const juce::String& error)
{
    if (! error.startsWith ("[string \""))
        return error;

    const int close = error.indexOf ("\"]:");
    if (close < 0)
        return error;

    // Skips the three characters of the closing mark, which leaves "42: no speech" in the example.
    auto rest = error.substring (close + 3);
    const auto line = rest.initialSectionContainingOnly ("0123456789");
    // Both the digits and the ": " after them are required before anything is cut off.
    if (line.isEmpty() || ! rest.substring (line.length()).startsWith (": "))
        return error;

    return rest.substring (line.length() + 2);
}

// Every part starts with ", " so that the result can be appended to a sentence; it is empty when
// there is nothing to doubt. Stretches of 1.0 to 2.5 s and 10.0 to 12.0 s give ", ? 2 stretches,
// 3.5 s, worth a listen".
juce::String doubtSummary (const AlignmentResult& r)
{
    juce::String summary;
    if (! r.doubtful.empty())
    {
        double seconds = 0.0;
        for (const auto& s : r.doubtful)
            seconds += s.end - s.start;
        const auto count = (int) r.doubtful.size();
        summary << ", ? " << count << (count == 1 ? " stretch, " : " stretches, ") << juce::String (seconds, 1)
                << " s, worth a listen";
    }
    if (r.worse_after)
        summary << ", worse after correction (comb over the take " << juce::String (r.comb_take_before, 1) << " -> "
                << juce::String (r.comb_take_after, 1) << ")";
    return summary;
}

// The order of the cases matters: targets done before or copied carry no accepted result and would
// otherwise be reported as rejected.
juce::String summaryLine (const TargetOutcome& outcome, int index, int count, bool polarityForced)
{
    const auto& r = outcome.result;
    const auto name = outcome.placed.track.isEmpty() ? outcome.placed.text : outcome.placed.text + "#" + outcome.placed.track;
    auto line = "[" + juce::String (index + 1) + "/" + juce::String (count) + "] " + name + ": ";

    if (outcome.doneBefore)
        return line + "done before -> " + outcome.output.getFullPathName();
    // The three known reasons get a phrase of their own; another one is printed as it stands.
    if (outcome.copied.isNotEmpty())
        return line + "copied unchanged (" + (outcome.copied == "mix" ? juce::String ("a mix") : outcome.copied == "primary"
                                                  ? juce::String ("the primary") : outcome.copied == "silent"
                                                  ? juce::String ("silent") : outcome.copied) + ")";

    // Aligned as far as it goes, and said so.
    const auto cut = outcome.placed.truncated
                   ? " (the file is cut short: " + juce::String (outcome.placed.heldFrames) + " frames held of what its header declares)"
                   : juce::String();

    if (! r.isAccepted())
    {
        line << "rejected: " << plainError (r.error);
        // The hint appears only when the analysis ran but gave no measurement, since a forced
        // polarity cannot explain a target that failed earlier.
        if (polarityForced && outcome.analysed && ! outcome.measured)
            line << " (the polarity was forced; try --polarity auto)";
        return line + cut;
    }

    line << "aligned";
    // With no points there would be no lowest or highest element to dereference.
    if (! r.points.empty())
    {
        // These are the extremes by delay, whatever their order in time. Delays from 0.0031 to
        // 0.0125 s read "delay 3.10 to 12.50 ms".
        auto [lowest, highest] = std::minmax_element (r.points.begin(), r.points.end(),
                                                      [] (auto& a, auto& b) { return a.delay < b.delay; });
        line << ", delay " << juce::String (lowest->delay * 1000.0, 2) << " to "
             << juce::String (highest->delay * 1000.0, 2) << " ms";
    }
    // Only a negative sign counts as inverted. The comb figures are left out when there is no
    // spectrum from before the correction.
    line << ", polarity " << (r.sign < 0 ? "inverted" : "kept")
         << ", confidence " << juce::String (r.confidence, 1)
         << (r.accepted_by.isNotEmpty() ? " (accepted by " + r.accepted_by + ")" : juce::String())
         << (r.before.isEmpty() ? juce::String() : ", comb " + juce::String (r.before.comb, 1) + " -> " + juce::String (r.after.comb, 1));
    line << doubtSummary (r);

    line << cut;
    // Without an output file the line ends after the figures, with no arrow.
    if (outcome.output != juce::File())
        line << " -> " << outcome.output.getFullPathName();

    return line;
}

} // namespace crv::align

/*
 * Builds the HTML page of a run and reads such a page back into its parts. The HtmlReport
 * constructor refuses a page path that is unusable or clashes with another file, addTarget and
 * addSkipped gather pictures and skipped takes under one lock, and finish turns everything into
 * text and commits it. The text is made in two steps: htmlPage renders the outcomes into counts,
 * table rows and graph sections, and pageFromParts sets these into the full document. HTML
 * comments mark the counts, rows and sections there, and pagePartsOf finds them again by those
 * markers, so writer and reader must change together.
 */
#include "HtmlReport.h"

#include "AudioInput.h"
#include "ErrorText.h"
#include "GraphScales.h"
#include "Platform.h"

#include <map>

namespace crv::align
{

namespace
{
    [[noreturn]] void refuse (const juce::String& message)
    {
        throw InputError (message.toStdString());
    }

    // The framework's plain char pointer constructor expects ASCII, so literals with bytes above
    // 127 have to come through here to be read as UTF-8.
    juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

    // The ampersand is replaced first. Done later, it would escape the entities the other steps
    // have just made, and "<" would end as "&amp;lt;". Both kinds of quote are covered because
    // results also go inside attribute values.
    juce::String escaped (const juce::String& text)
    {
        return text.replace ("&", "&amp;").replace ("<", "&lt;").replace (">", "&gt;").replace ("\"", "&quot;").replace ("'", "&#39;");
    }

    // The PNG goes into the page as a base64 data URI, so the page needs no image files beside it.
    // The alt text is escaped here, so callers pass it raw; text escaped beforehand would show its
    // entities.
    juce::String image (const juce::MemoryBlock& png, int width, int height, const juce::String& alt)
    {
        return "<img src=\"data:image/png;base64," + juce::Base64::toBase64 (png.getData(), png.getSize()) + "\" width=\""
             + juce::String (width) + "\" height=\"" + juce::String (height) + "\" alt=\"" + escaped (alt) + "\">";
    }

    // Gives "Scene 12A" and "take 3" joined by a separator, or just the part that is known. With
    // neither, the result is empty, which pageFromParts takes as a row without a heading.
    juce::String takeHeading (const PlacedFile& placed)
    {
        juce::StringArray parts;
        if (placed.scene.isNotEmpty())
            parts.add ("Scene " + placed.scene);
        if (placed.take.isNotEmpty())
            parts.add ("take " + placed.take);
        return parts.joinIntoString (utf8 (" \xc2\xb7 "));
    }

    // Only "mix" and "primary" are reworded, as in "copied unchanged (a mix)"; another reason is
    // shown as it stands.
    juce::String copiedReason (const juce::String& copied)
    {
        return copied == "mix" ? juce::String ("a mix") : copied == "primary" ? juce::String ("the primary") : copied;
    }

    /** A file name that wraps only after its separators, so that no part of it is cut. */
    juce::String wrappable (const juce::String& name)
    {
        // Escaping comes first, so the <wbr> tags added below stay markup. None of the entities
        // contains a separator, so none is split. For example "boom_1.wav" becomes
        // "boom_<wbr>1.<wbr>wav".
        juce::String out;
        for (auto c : escaped (name))
        {
            out << juce::String::charToString (c);
            if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '/' || c == '\\')
                out << "<wbr>";
        }
        return out;
    }

    // Zero leaves the choice to the measurement; otherwise only the sign of the value counts.
    juce::String polarityName (int polarity)
    {
        return polarity == 0 ? "auto (measured)" : polarity > 0 ? "retain" : "invert";
    }

    // Plain CSS inside the page: nothing is fetched, and the page prints. Marks do not rest on
    // colour alone: each carries a symbol and a word.
    const char* const style = R"(
body { font: 14px/1.4 "DejaVu Sans", "Segoe UI", Helvetica, Arial, sans-serif; color: #1a1a1a; background: #fff; margin: 24px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 28px 0 8px; border-bottom: 1px solid #ccc; }
h3 { font-size: 16px; margin: 24px 0 6px; }
p.lead { font-size: 15px; margin: 0 0 12px; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: 4px 8px; vertical-align: middle; }
table.settings th { font-weight: bold; padding-right: 16px; }
table.targets { width: 100%; }
table.targets th { background: #eee; border-bottom: 2px solid #888; }
table.targets td { border-bottom: 1px solid #ddd; }
table.targets td.number { text-align: right; white-space: nowrap; }
tr.rejected td { background: #fbe3d6; }
tr.rejected td:first-child, tr.doubtful td:first-child { border-left: 6px solid #d55e00; }
tr.doubtful td { background: #fdf0cf; }
tr.take th { background: #f6f6f6; border-bottom: 1px solid #bbb; padding-top: 10px; font-size: 15px; }
tr.copied td { color: #444; }
tr.doubtful td:first-child { border-left-color: #e69f00; }
.mark { font-weight: bold; white-space: nowrap; }
.rejected .mark { color: #a33a00; }
.doubtful .mark { color: #8a5a00; }
.path { color: #555; font-size: 11px; word-break: break-all; max-width: 220px; }
td.name { min-width: 11em; max-width: 260px; overflow-wrap: anywhere; }
.listen { font-size: 12px; margin-top: 2px; white-space: normal; min-width: 12em; }
.worse .listen { color: #a33a00; }
tr.worse td:first-child { border-left-color: #d55e00; }
.note { color: #555; font-size: 11px; white-space: nowrap; }
img { max-width: 100%; height: auto; display: block; margin: 6px 0; border: 1px solid #ddd; }
td img { border: 0; margin: 0; min-width: 120px; }
.accepted { font-size: 12px; }
)";
}

// The checks run from the path itself to clashes with the run's other files, and the first that
// fails throws, so its message is the one the user sees. Nothing is written here.
HtmlReport::HtmlReport (const Options& opts, const std::vector<juce::File>& outputs)
    : options (opts)
{
    const auto& page = options.html;
    const auto where = page.getFullPathName();

    if (page.isDirectory())
        refuse (where + ": --html names a folder");
    // The parent must be known to be a folder before the next check asks whether it takes new
    // files.
    if (! page.getParentDirectory().isDirectory())
        refuse (where + ": the page's folder does not exist");
    if (const auto why = platform::whyNoNewFiles (page.getParentDirectory()); why.isNotEmpty())
        refuse (where + ": the page cannot be created (" + why + ")");

    // Full paths are the keys, and emplace keeps the first label given to a path. A file that is
    // both an input and an output is therefore reported as an input.
    std::map<juce::String, juce::String> taken; // path -> what it is
    for (const auto* list : { &options.primaries, &options.targets })
        for (const auto& placed : *list)
            taken.emplace (placed.file.getFullPathName(), "an input");
    for (const auto& output : outputs)
        taken.emplace (output.getFullPathName(), "an output");
    // A report given as "-" is not treated as a path, so it cannot clash with the page.
    if (options.report != "-")
        taken.emplace (juce::File (options.report).getFullPathName(), "the report");
    // The images are not drawn yet, so their paths are worked out from each target with
    // plotFilesFor. A default File means that no plots folder was given.
    if (options.plotsDir != juce::File())
        for (const auto& placed : options.targets)
            for (const auto& file : plotFilesFor (placed, options.plotsDir))
                taken.emplace (file.getFullPathName(), "the image of " + placed.text);

    // This comes before the plain existence test for two reasons: an input that exists gets the
    // more telling message, and an output that does not exist yet would pass the existence test
    // unnoticed.
    if (const auto other = taken.find (where); other != taken.end())
        refuse (where + ": the page would replace " + other->second + "; not overwritten");
    if (page.exists())
        refuse (where + ": the page already exists; not overwritten (remove it or choose another --html file)");

    // Every target gets its slot now, so addTarget can fill them in whatever order the targets
    // finish. A slot that is never filled keeps a default TargetImages.
    targets.resize (options.targets.size());
}

// The index is the target's place in options.targets, which is also its place among the outcomes
// given to finish. An index past the end throws std::out_of_range through at(). A second call for
// the same index replaces the first pictures.
void HtmlReport::addTarget (size_t index, const TargetImages& images)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Copied into a new object and moved in: the framework's copy assignment of an empty block
    // hands memcpy a null pointer, which the undefined-behaviour sanitizer stops on.
    targets.at (index) = TargetImages (images);
}

// Both texts are escaped here because pageFromParts puts the skipped entries into its list as they
// are. The colon between them is plain text.
void HtmlReport::addSkipped (const juce::String& take, const juce::String& reason)
{
    const std::lock_guard<std::mutex> guard (lock);
    skipped.add (escaped (take) + ": " + escaped (reason));
}

// The lock is held while the page is built, since htmlPage reads the pictures and the skipped list
// by reference. Only a WriteError becomes a returned message; other exceptions pass on to the
// caller.
juce::StringArray HtmlReport::finish (const std::vector<TargetOutcome>& outcomes)
{
    const std::lock_guard<std::mutex> guard (lock);
    try
    {
        staged.commit (staged.stageText (htmlPage (options, outcomes, targets, skipped), options.html), false);
    }
    catch (const WriteError& e)
    {
        return { messageOf (e) };
    }
    return {};
}

// Works in two passes over the outcomes: the first fills the counts, the second renders a row and,
// for targets that were worked on, a graph section. Outcomes and images are matched by index, and
// an outcome beyond the end of images is treated as having no pictures.
juce::String htmlPage (const Options& options, const std::vector<TargetOutcome>& outcomes, const std::vector<TargetImages>& images,
                       const juce::StringArray& skipped)
{
    const auto dash = utf8 ("\xe2\x80\x94");
    const auto arrow = utf8 (" \xe2\x86\x92 ");

    PageParts parts;
    parts.skipped = skipped;
    auto& counts = parts.counts;
    // Copied and done-before tracks leave the loop before they count as targets. Doubtful, worse
    // and stretches are counted for accepted targets only, and one target may add to all three, so
    // these numbers need not add up to the total. Five outcomes with one copied and one rejected
    // give 4 targets, 1 rejected and 1 copied, which the page shows as 3 aligned.
    for (size_t i = 0; i < outcomes.size(); ++i)
    {
        const auto& summary = i < images.size() ? images[i].summary : figures::Summary();
        counts.copied += outcomes[i].copied.isNotEmpty() ? 1 : 0;
        counts.doneBefore += outcomes[i].doneBefore ? 1 : 0;
        if (outcomes[i].copied.isNotEmpty() || outcomes[i].doneBefore)
            continue;
        ++counts.targets;
        counts.rejected += outcomes[i].isAccepted() ? 0 : 1;
        counts.doubtful += outcomes[i].isAccepted() && summary.isDoubtful() ? 1 : 0;
        counts.worse += outcomes[i].isAccepted() && summary.worseAfter ? 1 : 0;
        counts.stretches += outcomes[i].isAccepted() && ! summary.doubtful.empty() ? 1 : 0;
    }

    for (size_t i = 0; i < outcomes.size(); ++i)
    {
        const auto& outcome = outcomes[i];
        const auto* pictures = i < images.size() ? &images[i] : nullptr;
        const auto summary = pictures != nullptr ? pictures->summary : figures::Summary();
        // A day's rows keep their numbers in the whole day, so that its shards' pages join.
        const auto number = juce::String (outcome.placed.dayIndex >= 0 ? outcome.placed.dayIndex + 1 : (int) i + 1);
        // The name stays raw here, because wrappable and image both escape what they are given.
        // Escaping it at this point would do it twice.
        const auto name = outcome.placed.label();
        // The link's target is the id of the section built further down, so both must use the same
        // number.
        const auto link = "<a href=\"#target-" + number + "\">" + wrappable (name) + "</a><div class=\"path\">"
                        + escaped (outcome.placed.file.getFullPathName()) + "</div>";
        const auto nameCell = "<td class=\"name\" title=\"" + escaped (outcome.placed.file.getFullPathName()) + "\">" + link + "</td>";

        PageRow row;
        row.number = number.getIntValue();
        // Headings belong to day runs. In other runs the take stays empty, and pageFromParts
        // prints no heading rows.
        row.take = options.day != juce::File() ? takeHeading (outcome.placed) : juce::String();
        auto& html = row.row;

        // These tracks have no graphs, so the row carries no link and the section stays empty,
        // which keeps it out of the Graphs part. The cells span 1 + 1 + 8 + 1 = 11 columns, the
        // width of the table's header. Done before takes precedence over a copy reason when both
        // are set.
        if (outcome.copied.isNotEmpty() || outcome.doneBefore)
        {
            html << "<tr class=\"copied\"><td class=\"number\">" << number << "</td><td class=\"name\">" << wrappable (name) << "<div class=\"path\">"
                 << escaped (outcome.placed.file.getFullPathName()) << "</div></td><td colspan=\"8\">"
                 << (outcome.doneBefore ? juce::String ("done before") : "copied unchanged (" + copiedReason (outcome.copied) + ")")
                 << "</td><td>" << (outcome.output != juce::File() ? "<div class=\"path\">" + escaped (outcome.output.getFullPathName()) + "</div>" : dash)
                 << "</td></tr>\n";
            parts.rows.push_back (row);
            continue;
        }

        if (! outcome.isAccepted())
        {
            // Number and name take two columns and the error text the other nine, again 11 in all.
            html << "<tr class=\"rejected\"><td class=\"number\">" << number << "</td>" << nameCell
                 << utf8 ("<td colspan=\"9\"><span class=\"mark\">\xe2\x9c\x97 rejected:</span> ")
                 << escaped (plainError (outcome.result.error)) << "</td></tr>\n";
        }
        else
        {
            // This flag is wider than the mark in the result cell: a target that only needs a
            // listen gets the doubtful row colour but still reads "aligned". The section heading
            // below uses the narrower test.
            const bool isDoubtful = summary.isDoubtful() || summary.needsListen();
            const auto listen = figures::listenText (summary.doubtful, summary.worseAfter);
            const auto take = figures::combTakeText (summary.combTakeBefore, summary.combTakeAfter);
            // One cell per header column, in the header's order, with a dash where a value is
            // missing. Units are converted on the way: delays from seconds to milliseconds (0.0125
            // becomes 12.5), the rotation from radians to degrees, and coverage from a fraction to
            // whole percent (0.874 becomes 87 %). The worse class is added beside the row's colour
            // class, and its later style rule overrides the border colour of a doubtful row.
            html << "<tr class=\"" << (isDoubtful ? "doubtful" : "aligned") << (summary.worseAfter ? " worse" : "") << "\"><td class=\"number\">"
                 << number << "</td>" << nameCell << "<td>"
                 << (summary.isDoubtful() ? "<span class=\"mark\">? doubtful</span>" : juce::String ("aligned"))
                 << (listen.isNotEmpty() ? "<div class=\"listen mark\">" + escaped (listen) + "</div>" : juce::String())
                 << "</td><td>"
                 << (pictures != nullptr && pictures->thumbnail.getSize() > 0 ? image (pictures->thumbnail, 240, 48, "delay curve of " + name) : dash)
                 << "</td><td class=\"number\">"
                 << (summary.hasDelay ? graphs::fixedText (summary.delayLo * 1000.0, 2) + " to " + graphs::fixedText (summary.delayHi * 1000.0, 2) + " ms" : dash)
                 << "</td><td>" << figures::polarityText (outcome.result.sign)
                 << (options.settings.phase ? "<div class=\"note\">largest phase correction " + graphs::fixedText (outcome.result.max_rotation * 180.0 / juce::MathConstants<double>::pi, 1)
                                                  + utf8 ("\xc2\xb0</div>")
                                            : juce::String())
                 << "</td><td class=\"number\">" << graphs::fixedText (outcome.result.confidence, 1)
                 << (outcome.result.accepted_by.isNotEmpty() ? "<div class=\"accepted\">(" + escaped (outcome.result.accepted_by) + ")</div>" : juce::String())
                 << "</td><td class=\"number\">" << juce::roundToInt (outcome.result.coverage * 100.0) << " %"
                 << "</td><td class=\"number\">" << graphs::fixedText (outcome.result.gain_db, 2) << " dB"
                 << "</td><td class=\"number\">"
                 << (summary.hasComb ? graphs::fixedText (summary.combBefore, 1) + arrow + graphs::fixedText (summary.combAfter, 1) : dash)
                 << (take.isNotEmpty() ? "<div class=\"note\">" + escaped (take) + "</div>" : juce::String())
                 << "</td><td>" << (outcome.output != juce::File() ? "<div class=\"path\">" + escaped (outcome.output.getFullPathName()) + "</div>" : dash)
                 << "</td></tr>\n";
        }

        auto& section = row.section;
        const bool isDoubtful = pictures != nullptr && pictures->summary.isDoubtful();
        const auto listen = pictures != nullptr ? figures::listenText (pictures->summary.doubtful, pictures->summary.worseAfter) : juce::String();
        // Rejected is tested first, so a target that failed never shows as doubtful or aligned,
        // and its listening advice is left out.
        section << "<section id=\"target-" << number << "\">\n<h3 title=\"" << escaped (outcome.placed.file.getFullPathName()) << "\">"
                << number << ". " << wrappable (name) << " " << dash << " "
                << (! outcome.isAccepted() ? utf8 ("\xe2\x9c\x97 rejected") : isDoubtful ? juce::String ("? doubtful") : juce::String ("aligned"))
                << (outcome.isAccepted() && listen.isNotEmpty() ? " " + dash + " " + escaped (listen) : juce::String())
                << "</h3>\n";
        if (pictures != nullptr)
        {
            const auto& kinds = plotKinds();
            // The views follow the order of plotKinds, which supplies the name for the alt text.
            // Stopping at the shorter of the two lists keeps both indexes valid, and empty images
            // are passed over.
            for (size_t k = 0; k < kinds.size() && k < pictures->views.size(); ++k)
            {
                if (pictures->views[k].getSize() == 0)
                    continue;
                section << image (pictures->views[k], plotWidth, plotHeight, juce::String (kinds[k].name) + " of " + name) << "\n";
                // A rejected target's views are all its error: once is enough.
                if (! outcome.isAccepted())
                    break;
            }
        }
        section << "</section>\n";
        parts.rows.push_back (row);
    }

    return pageFromParts (options, parts);
}

// Gives other files the same escaping as this one. Text meant for the skipped list needs it before
// it reaches pageFromParts.
juce::String escapedText (const juce::String& text)
{
    return escaped (text);
}

// Rows, sections and skipped entries go in as finished HTML, without escaping, so they must
// already be markup. That lets parts read back by pagePartsOf be put into a new page unchanged.
// Row takes are the exception: they are plain text and are escaped here.
juce::String pageFromParts (const Options& options, const PageParts& parts)
{
    const auto primaryNames = primaryNamesOf (options);
    const auto arrow = utf8 (" \xe2\x86\x92 ");
    const auto& counts = parts.counts;
    const auto& skipped = parts.skipped;
    const int count = counts.targets;
    const int rejected = counts.rejected, doubtful = counts.doubtful, copied = counts.copied, doneBefore = counts.doneBefore;
    const int worse = counts.worse, stretches = counts.stretches;
    // Tracks copied unchanged and those done by an earlier run are listed, not counted as targets.
    const auto besides = juce::String (copied > 0 ? ", " + juce::String (copied) + " copied unchanged" : juce::String())
                       + (doneBefore > 0 ? ", " + juce::String (doneBefore) + " done before" : juce::String())
                       + (skipped.isEmpty() ? juce::String() : ", " + juce::String (skipped.size()) + (skipped.size() == 1 ? " take" : " takes") + " skipped");

    juce::String html;
    // The aligned figure is count minus rejected, so it includes the doubtful, worse and stretch
    // cases named after it.
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<title>corvane-align: " << count << (count == 1 ? " target" : " targets") << " against " << escaped (primaryNames) << "</title>\n"
         << "<style>" << style << "</style>\n</head>\n<body>\n"
         << "<h1>corvane-align report: " << count << (count == 1 ? " target" : " targets") << " against " << escaped (primaryNames) << "</h1>\n"
         << "<p class=\"lead\">" << (count - rejected) << " aligned"
         << (doubtful > 0 ? " (<span class=\"mark\">? " + juce::String (doubtful) + " doubtful</span>: accepted below confidence 65 "
                            "by the whitened test, listen before use)"
                          : juce::String())
         << (worse > 0 ? utf8 (", <span class=\"mark\">\xe2\x9c\x97 ") + juce::String (worse) + " worse after correction</span>" : juce::String())
         << (stretches > 0 ? ", <span class=\"mark\">? " + juce::String (stretches) + (stretches == 1 ? " take" : " takes")
                                 + " with stretches worth a listen</span>" : juce::String())
         << ", "
         << (rejected > 0 ? utf8 ("<span class=\"mark\">\xe2\x9c\x97 ") + juce::String (rejected) + " rejected</span>" : juce::String ("0 rejected"))
         << besides << ".</p>\n";
    // The counts again for a merge of shards' pages, which adds them up.
    html << "<!--counts " << count << " " << rejected << " " << doubtful << " " << copied << " " << doneBefore
         << " " << worse << " " << stretches << "-->\n";

    html << "<h2>Settings</h2>\n<table class=\"settings\">\n";
    for (const auto& placed : options.primaries)
        html << "<tr><th>primary</th><td>" << escaped (placed.file.getFullPathName()) << " at "
             << graphs::defaultNotationText (placed.position) << " s</td></tr>\n";
    if (options.day != juce::File())
        html << "<tr><th>day</th><td>" << escaped (options.day.getFullPathName()) << "</td></tr>\n"
             << "<tr><th>primary track</th><td>" << escaped (options.primaryTrack) << " in every take"
             << (options.timecode ? juce::String (", files placed by timecode") : juce::String()) << "</td></tr>\n";
    html << "<tr><th>mode</th><td>" << (options.settings.phase ? "phase (time and a slow phase correction)" : "time (a varying delay)") << "</td></tr>\n"
         << "<tr><th>range</th><td>" << utf8 ("\xc2\xb1") << graphs::defaultNotationText (options.settings.range) << " ms</td></tr>\n"
         << "<tr><th>polarity</th><td>" << polarityName (options.settings.polarity) << "</td></tr>\n"
         << "<tr><th>output folder</th><td>" << (options.outDir != juce::File() ? escaped (options.outDir.getFullPathName()) : juce::String ("beside each target"))
         << "</td></tr>\n"
         << "<tr><th>program</th><td>corvane-align " << CORVANE_VERSION << "</td></tr>\n</table>\n";

    // The header has 11 columns. The colspans of the copied, rejected and take rows depend on that
    // number, so a new column means changing them too.
    html << "<h2>Targets</h2>\n<table class=\"targets\">\n<thead><tr><th>#</th><th>target</th><th>result</th><th>delay curve</th>"
            "<th>delay</th><th>polarity</th><th>confidence</th><th>coverage</th><th>level change</th><th>comb before"
         << arrow << "after</th><th>output</th></tr></thead>\n<tbody>\n";

    // A day's rows come take by take, each under its scene and take.
    juce::String shownTake;
    // A heading is printed whenever the take differs from the row before. Rows of one take must
    // therefore stand together, or its heading appears again.
    for (const auto& row : parts.rows)
    {
        if (row.take != shownTake)
        {
            shownTake = row.take;
            if (row.take.isNotEmpty())
                html << "<tr class=\"take\"><th colspan=\"11\">" << escaped (row.take) << "</th></tr>\n";
        }
        // The marker carries the number and the take that pagePartsOf needs. Escaping the take
        // also turns ">" into an entity, so no take name can end the comment early.
        html << "<!--row " << row.number << " " << escaped (row.take) << "-->" << row.row << "<!--/row-->\n";
    }
    html << "</tbody>\n</table>\n";

    if (! skipped.isEmpty())
        html << "<h2>Skipped takes</h2>\n<ul class=\"skipped\">\n<li>" << skipped.joinIntoString ("</li>\n<li>") << "</li>\n</ul>\n";

    html << "<h2>Graphs</h2>\n";
    // Sections are matched to rows by number when the page is read back, so leaving out the empty
    // ones loses nothing.
    for (const auto& row : parts.rows)
        if (row.section.isNotEmpty())
            html << "<!--section " << row.number << "-->" << row.section << "<!--/section-->\n";

    html << "</body>\n</html>\n";
    return html;
}

// Restores the counts, rows and sections from a page written by pageFromParts. The settings are
// not read, and the skipped list stays empty. Throws InputError when the counts are not seven or
// when a marker found has no end.
PageParts pagePartsOf (const juce::String& page)
{
    PageParts parts;
    // The first match is the real marker: the names printed before it are escaped and so cannot
    // contain "<!--". A page without the marker yields no tokens and is refused below.
    const auto counts = juce::StringArray::fromTokens (page.fromFirstOccurrenceOf ("<!--counts ", false, false)
                                                           .upToFirstOccurrenceOf ("-->", false, false), " ", "");
    if (counts.size() != 7)
        throw InputError ("not a page of corvane-align");
    // The order is that in which pageFromParts writes them: targets, rejected, doubtful, copied,
    // done before, worse, stretches. Changing one side alone would mix up the figures silently.
    parts.counts = { counts[0].getIntValue(), counts[1].getIntValue(), counts[2].getIntValue(), counts[3].getIntValue(),
                     counts[4].getIntValue(), counts[5].getIntValue(), counts[6].getIntValue() };

    // Leads from a row's number to its index in parts.rows, so that sections can be attached
    // afterwards. If two rows share a number, the later one receives the section.
    std::map<int, size_t> byNumber;
    for (int at = page.indexOf ("<!--row "); at >= 0; at = page.indexOf (at + 1, "<!--row "))
    {
        // The start marker's own "-->" is found first, and the search for the end marker begins
        // there. The content then starts three characters on, just past the "-->".
        const int head = page.indexOf (at, "-->");
        const int end = page.indexOf (head, "<!--/row-->");
        if (head < 0 || end < 0)
            throw InputError ("not a page of corvane-align");
        // Eight is the length of the row marker's opening text including its space. What follows
        // is the number, a space and the escaped take, which may be empty.
        const auto key = page.substring (at + 8, head);
        PageRow row;
        row.number = key.upToFirstOccurrenceOf (" ", false, false).getIntValue();
        // Undoes escaped in reverse, with the ampersand last. A take that really contains "&lt;"
        // is stored as "&amp;lt;" and comes back as "&lt;"; with the ampersand first it would
        // become "<".
        row.take = key.fromFirstOccurrenceOf (" ", false, false).replace ("&#39;", "'").replace ("&quot;", "\"")
                      .replace ("&gt;", ">").replace ("&lt;", "<").replace ("&amp;", "&");
        row.row = page.substring (head + 3, end);
        byNumber[row.number] = parts.rows.size();
        parts.rows.push_back (row);
    }
    for (int at = page.indexOf ("<!--section "); at >= 0; at = page.indexOf (at + 1, "<!--section "))
    {
        const int head = page.indexOf (at, "-->");
        const int end = page.indexOf (head, "<!--/section-->");
        if (head < 0 || end < 0)
            throw InputError ("not a page of corvane-align");
        // Twelve is the length of the section marker's opening text. A section whose number
        // matches no row is dropped.
        const int number = page.substring (at + 12, head).getIntValue();
        if (const auto found = byNumber.find (number); found != byNumber.end())
            parts.rows[found->second].section = page.substring (head + 3, end);
    }
    return parts;
}

} // namespace crv::align

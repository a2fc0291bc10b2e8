// The --html page from results built here: what a row says about a take, read from the page's
// own text.

#include "PageFixture.h"
#include "TempFolder.h"
#include "../tools/HeadlessChromium.h"

#include <gtest/gtest.h>

using namespace crv;
using namespace crv::align;

namespace
{
    // Checks the page made from the fixture's five results in two ways. The first test cuts each
    // target's row out of the HTML and looks for the texts and marks that case must or must not
    // show. The second writes the page to disk, lets headless Chromium lay it out in a frame, and
    // reads measured widths back from the dumped document. Both build the page from test::pageRun,
    // so a change to the fixture's cases or their order affects the expectations here.
    juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

    /** The page's row of target number (1 on), from its <tr> to its </tr>. */
    juce::String rowOf (const juce::String& page, int number)
    {
        // Searching from the table body skips anything earlier in the page. The closing tag in the
        // pattern keeps 1 from matching the start of 10, and the row's beginning is the last <tr
        // before that cell.
        const int body = page.indexOf ("<tbody>");
        int at = page.indexOf (body, "<td class=\"number\">" + juce::String (number) + "</td>");
        at = page.substring (0, at).lastIndexOf ("<tr");
        return page.substring (at, page.indexOf (at, "</tr>"));
    }
}

TEST (HtmlPage, RowsSayWhereATakeDeservesAListen)
{
    const auto longName = juce::String ("SC014_TK03_lav-2_boom_2027-01-04_scene-blocking.wav");
    const auto run = test::pageRun (longName);

    // In the order of the fixture's cases.
    const struct
    {
        const char* cls;
        std::vector<const char*> says, saysNot;
    } expected[] = {
        { "aligned", { "0.00 dB" }, { "-0.00", "worth a listen", "worse after" } },
        { "doubtful", { "? 2 stretches, 3.4 s, worth a listen" }, { "worse after" } },
        { "doubtful worse", { "\xe2\x9c\x97 worse after correction", "take 22.9 \xe2\x86\x92 48.4" }, { "worth a listen" } },
        { "doubtful", { "? doubtful", "(whitened-repaired)" }, {} },
        { "doubtful worse", { "? doubtful", "\xe2\x9c\x97 worse after correction, ? 2 stretches, 2.1 s, worth a listen" }, {} },
    };
    // Expectations pair with outcomes by position, so a differing count has to stop the test
    // before the loop indexes both.
    ASSERT_EQ (run.outcomes.size(), std::size (expected));

    const auto page = htmlPage (run.options, run.outcomes, run.images);
    // The third and fifth cases are worse after correction; the second and fifth have marked
    // stretches. The fifth counts in both figures, while the fourth, doubtful without stretches,
    // counts in neither.
    EXPECT_TRUE (page.contains (utf8 ("<span class=\"mark\">\xe2\x9c\x97 2 worse after correction</span>, "
                                      "<span class=\"mark\">? 2 takes with stretches worth a listen</span>")))
        << "the lead counts the takes to listen to";
    for (size_t i = 0; i < std::size (expected); ++i)
    {
        const auto& c = expected[i];
        SCOPED_TRACE (test::pageCases()[i].name);
        const auto row = rowOf (page, (int) i + 1);
        // The closing quote makes the class match whole, so a "doubtful worse" row does not pass
        // for "doubtful".
        EXPECT_TRUE (row.startsWith ("<tr class=\"" + juce::String (c.cls) + "\"")) << row.substring (0, 40);
        for (auto* text : c.says)
            EXPECT_TRUE (row.contains (utf8 (text))) << text;
        for (auto* text : c.saysNot)
            EXPECT_FALSE (row.contains (utf8 (text))) << text;

        // The whole name: in the cell's tooltip, and wrapping only after its separators.
        const auto path = run.outcomes[i].placed.file.getFullPathName();
        // The file path contains the case's name while the long name is shared by all rows, so
        // this also shows that the row belongs to its own take.
        EXPECT_TRUE (row.contains ("<td class=\"name\" title=\"" + path + "\">"));
        EXPECT_TRUE (row.contains ("SC014_<wbr>TK03_<wbr>lav-<wbr>2_<wbr>boom_<wbr>2027-<wbr>01-<wbr>04_<wbr>scene-<wbr>blocking.<wbr>wav"));
        EXPECT_TRUE (page.contains ("<h3 title=\"" + path + "\">"));
    }
}

TEST (HtmlPage, TheTableFitsAUsualBrowserWindowWithNamesAndCurvesReadable)
{
    if (test::chromium() == juce::File())
        GTEST_SKIP() << "no chromium";

    // Every mark a row can carry and long take names, in a browser window 1280 wide: the table
    // stays inside it, and no name or thumbnail is squeezed to a sliver by the marks beside it.
    const test::ScopedTempFolder temp ("corvane-page-layout");
    ASSERT_NE (temp.folder, juce::File());
    const auto run = test::pageRun ("SC014_TK03_lav-2_boom_2027-01-04_scene-blocking.wav");
    ASSERT_TRUE (temp.folder.getChildFile ("page.html").replaceWithText (htmlPage (run.options, run.outcomes, run.images)));
    // The iframe fixes the width at 1280 whatever the browser's own window is. A frame can report
    // a complete blank document before its page arrives, so the script checks the URL as well
    // before measuring and otherwise waits for onload. A selector that matches nothing yields
    // Infinity, which reads as 0 below and fails the minimum.
    ASSERT_TRUE (temp.folder.getChildFile ("check.html").replaceWithText (R"(<!DOCTYPE html><html><body>
<iframe id="report" src="page.html" width="1280" height="900"></iframe>
<pre id="verdict">not loaded</pre>
<script>
const frame = document.getElementById("report");
const look = () => {
  const d = frame.contentDocument;
  const least = (selector) => Math.round(Math.min(...Array.from(d.querySelectorAll(selector)).map(e => e.getBoundingClientRect().width)));
  document.getElementById("verdict").textContent =
    "overflow " + Math.max(0, Math.round(d.documentElement.scrollWidth - d.documentElement.clientWidth))
    + " name " + least("table.targets td.name") + " curve " + least("table.targets td img");
};
if (frame.contentDocument && frame.contentDocument.readyState === "complete" && frame.contentDocument.URL.endsWith("page.html"))
  look();
else
  frame.onload = look;
</script></body></html>)"));

    // File access lets the script reach into the framed file, the virtual time budget gives
    // loading time to finish, and the dump holds the document after the script has run.
    const auto dom = test::runChromium (temp.folder.getChildFile ("profile"),
                                        { "--allow-file-access-from-files", "--virtual-time-budget=20000", "--dump-dom",
                                          juce::URL (temp.folder.getChildFile ("check.html")).toString (false) });
    const auto verdict = dom.fromFirstOccurrenceOf ("<pre id=\"verdict\">", false, false).upToFirstOccurrenceOf ("</pre>", false, false);
    const auto figures = juce::StringArray::fromTokens (verdict, " ", "");
    // A verdict such as "overflow 0 name 180 curve 130" splits into six tokens with the figures at
    // 1, 3 and 5. The initial "not loaded" gives two and stops here.
    ASSERT_EQ (figures.size(), 6) << verdict;
    EXPECT_EQ (figures[1].getIntValue(), 0) << "pixels of the page beyond the window's width: " << verdict;
    EXPECT_GE (figures[3].getIntValue(), 140) << "the narrowest name cell: " << verdict;
    EXPECT_GE (figures[5].getIntValue(), 120) << "the narrowest delay-curve thumbnail: " << verdict;
}

// The --html page from results built here: what a row says about a take, read from the page's
// own text.

#include "PageFixture.h"

#include <gtest/gtest.h>

using namespace crv;
using namespace crv::align;

namespace
{
    juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

    /** The page's row of target number (1 on), from its <tr> to its </tr>. */
    juce::String rowOf (const juce::String& page, int number)
    {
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
    };
    ASSERT_EQ (run.outcomes.size(), std::size (expected));

    const auto page = htmlPage (run.options, run.outcomes, run.images);
    EXPECT_TRUE (page.contains (utf8 ("<span class=\"mark\">\xe2\x9c\x97 1 worse after correction</span>, "
                                      "<span class=\"mark\">? 1 take with stretches worth a listen</span>")))
        << "the lead counts the takes to listen to";
    for (size_t i = 0; i < std::size (expected); ++i)
    {
        const auto& c = expected[i];
        SCOPED_TRACE (test::pageCases()[i].name);
        const auto row = rowOf (page, (int) i + 1);
        EXPECT_TRUE (row.startsWith ("<tr class=\"" + juce::String (c.cls) + "\"")) << row.substring (0, 40);
        for (auto* text : c.says)
            EXPECT_TRUE (row.contains (utf8 (text))) << text;
        for (auto* text : c.saysNot)
            EXPECT_FALSE (row.contains (utf8 (text))) << text;

        // The whole name: in the cell's tooltip, and wrapping only after its separators.
        const auto path = run.outcomes[i].placed.file.getFullPathName();
        EXPECT_TRUE (row.contains ("<td class=\"name\" title=\"" + path + "\">"));
        EXPECT_TRUE (row.contains ("SC014_<wbr>TK03_<wbr>lav-<wbr>2_<wbr>boom_<wbr>2027-<wbr>01-<wbr>04_<wbr>scene-<wbr>blocking.<wbr>wav"));
        EXPECT_TRUE (page.contains ("<h3 title=\"" + path + "\">"));
    }
}

// The --html page from results built here: what a row says about a take, read from the page's
// own text.

#include "HtmlReport.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

using namespace crv;
using namespace crv::align;

namespace
{
    juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

    /** An accepted 10 s take whose curve sits at 3 ms. */
    AlignmentResult acceptedTake()
    {
        AlignmentResult r;
        r.target = test::makeClip (juce::AudioBuffer<float> (1, 160000), 16000.0, 0.0, "Target");
        for (double t = 0.0; t <= 10.0 + 1e-9; t += 0.02)
            r.points.push_back ({ t, 0.003 });
        r.confidence = 91.6;
        r.accepted_by = "confidence";
        r.coverage = 0.9;
        r.gain_db = -0.001;   // rounds to zero
        r.before.comb = 30.0;
        r.after.comb = 4.0;
        r.before.frequency = r.after.frequency = { 100.0, 200.0 };
        for (auto* s : { &r.before, &r.after })
            s->primary = s->target = s->combined = s->phase = s->coherence = s->difference = { 1.0, 1.0 };
        return r;
    }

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
    Options options;
    options.primaries.push_back ({ "boom.wav", juce::File ("/takes/boom.wav"), 0.0 });

    const auto longName = juce::String ("SC014_TK03_lav-2_boom_2027-01-04_scene-blocking.wav");
    struct Case
    {
        const char* name;
        std::function<void (AlignmentResult&)> make;
        const char* cls;
        std::vector<const char*> says, saysNot;
    };
    const Case cases[] = {
        { "plain", [] (AlignmentResult&) {}, "aligned", { "0.00 dB" }, { "-0.00", "worth a listen", "worse after" } },
        { "two doubtful stretches",
          [] (AlignmentResult& r) { r.doubtful = { { 1.0, 2.5 }, { 4.0, 5.9 } }; },
          "doubtful", { "? 2 stretches, 3.4 s, worth a listen" }, { "worse after" } },
        { "worse after correction",
          [] (AlignmentResult& r) { r.worse_after = true; r.comb_take_before = 22.9; r.comb_take_after = 48.4; },
          "doubtful worse", { "\xe2\x9c\x97 worse after correction", "take 22.9 \xe2\x86\x92 48.4" }, { "worth a listen" } },
        { "rebuilt by the second look",
          [] (AlignmentResult& r) { r.accepted_by = "whitened-repaired"; r.confidence = 40.0; },
          "doubtful", { "? doubtful", "(whitened-repaired)" }, {} },
    };

    std::vector<TargetOutcome> outcomes;
    std::vector<TargetImages> images;
    for (const auto& c : cases)
    {
        TargetOutcome outcome;
        outcome.placed = { longName, juce::File ("/takes/" + juce::String (c.name).replaceCharacter (' ', '_') + "_" + longName), 0.0 };
        outcome.result = acceptedTake();
        c.make (outcome.result);
        outcome.analysed = outcome.measured = true;
        images.push_back (drawTargetImages (outcome.placed, outcome.result, "boom.wav", true));
        options.targets.push_back (outcome.placed);
        outcomes.push_back (std::move (outcome));
    }

    const auto page = htmlPage (options, outcomes, images);
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (c.name);
        const auto row = rowOf (page, (int) i + 1);
        EXPECT_TRUE (row.startsWith ("<tr class=\"" + juce::String (c.cls) + "\"")) << row.substring (0, 40);
        for (auto* text : c.says)
            EXPECT_TRUE (row.contains (utf8 (text))) << text;
        for (auto* text : c.saysNot)
            EXPECT_FALSE (row.contains (utf8 (text))) << text;

        // The whole name: in the cell's tooltip, and wrapping only after its separators.
        const auto path = outcomes[i].placed.file.getFullPathName();
        EXPECT_TRUE (row.contains ("<td class=\"name\" title=\"" + path + "\">"));
        EXPECT_TRUE (row.contains ("SC014_<wbr>TK03_<wbr>lav-<wbr>2_<wbr>boom_<wbr>2027-<wbr>01-<wbr>04_<wbr>scene-<wbr>blocking.<wbr>wav"));
        EXPECT_TRUE (page.contains ("<h3 title=\"" + path + "\">"));
    }
}

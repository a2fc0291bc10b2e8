#pragma once

// Results for the --html page as the engine gives them, built here: shared by the page's tests
// and the program that renders the page for a person to look at.

#include "HtmlReport.h"
#include "TestAudio.h"

namespace crv::test
{

/** An accepted 10 s take whose curve sits at 3 ms, its level change rounding to zero. */
inline AlignmentResult acceptedTake()
{
    AlignmentResult r;
    r.target = makeClip (juce::AudioBuffer<float> (1, 160000), 16000.0, 0.0, "Target");
    for (double t = 0.0; t <= 10.0 + 1e-9; t += 0.02)
        r.points.push_back ({ t, 0.003 });
    r.confidence = 91.6;
    r.accepted_by = "confidence";
    r.coverage = 0.9;
    r.gain_db = -0.001;
    r.before.comb = 30.0;
    r.after.comb = 4.0;
    r.before.frequency = r.after.frequency = { 100.0, 200.0 };
    for (auto* s : { &r.before, &r.after })
        s->primary = s->target = s->combined = s->phase = s->coherence = s->difference = { 1.0, 1.0 };
    return r;
}

/** A page case: the take's name and what is wrong with it. */
struct PageCase
{
    const char* name;
    std::function<void (AlignmentResult&)> make;
};

/** The cases a page shows: a plain take, two doubtful stretches, one worse after the correction,
    one rebuilt by the second look, and one rebuilt with stretches marked and worse after. */
inline std::vector<PageCase> pageCases()
{
    return {
        { "plain", [] (AlignmentResult&) {} },
        { "two doubtful stretches", [] (AlignmentResult& r) { r.doubtful = { { 1.0, 2.5 }, { 4.0, 5.9 } }; } },
        { "worse after correction", [] (AlignmentResult& r) { r.worse_after = true; r.comb_take_before = 22.9; r.comb_take_after = 48.4; } },
        { "rebuilt by the second look", [] (AlignmentResult& r) { r.accepted_by = "whitened-repaired"; r.confidence = 40.0; } },
        { "rebuilt with stretches, worse after", [] (AlignmentResult& r)
          {
              // The second look's windows 0.34 s apart, none from 3 to 4.4 s; a step at 7 s.
              r.points.clear();
              for (double t = 0.0; t <= 10.0 + 1e-9; t += 0.34)
                  if (t < 3.0 || t > 4.4)
                      r.points.push_back ({ t, t < 7.0 ? 0.003 : 0.0042 });
              r.accepted_by = "whitened-repaired";
              r.confidence = 52.7;
              r.doubtful = { { 3.0, 4.4 }, { 6.7, 7.4 } };
              r.worse_after = true;
              r.comb_take_before = 21.5;
              r.comb_take_after = 30.3;
          } },
    };
}

/** The run of those cases against /takes/boom.wav: options, outcomes and their pictures. */
struct PageRun
{
    align::Options options;
    std::vector<align::TargetOutcome> outcomes;
    std::vector<align::TargetImages> images;
};

inline PageRun pageRun (const juce::String& longName)
{
    PageRun run;
    run.options.primaries.push_back ({ "boom.wav", juce::File ("/takes/boom.wav"), 0.0 });
    for (const auto& c : pageCases())
    {
        align::TargetOutcome outcome;
        outcome.placed = { longName, juce::File ("/takes/" + juce::String (c.name).replaceCharacter (' ', '_') + "_" + longName), 0.0 };
        outcome.result = acceptedTake();
        c.make (outcome.result);
        outcome.analysed = outcome.measured = true;
        run.images.push_back (align::drawTargetImages (outcome.placed, outcome.result, "boom.wav", true));
        run.options.targets.push_back (outcome.placed);
        run.outcomes.push_back (std::move (outcome));
    }
    return run;
}

} // namespace crv::test

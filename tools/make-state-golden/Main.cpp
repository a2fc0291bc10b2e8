// Writes the golden version-1 state of tests/data: an applied sidechain correction as a saved
// session holds it (state-v1-applied-figures.bin, the current writer's; state-v1-applied.bin and
// state-v1-applied-details.bin are the same state as it was written before the details section
// and before the second version of its figures). Their tests keep checking that such files restore;
// run this only to make the golden file of a new state version or section.
//
//   corvane-make-state-golden FILE     exit status 0 when FILE was written, 2 on a usage or write error

#include "StateBlob.h"

#include <cmath>
#include <iostream>

namespace
{
    crv::AlignmentResult correctedTarget()
    {
        auto clip = std::make_shared<crv::Clip>();
        clip->trackLabel = "Target";
        clip->position = 2.5;
        clip->sampleRate = 48000.0;

        crv::AlignmentResult result;
        result.target = clip;
        result.rendered.setSize (2, 480);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 480; ++i)
                result.rendered.setSample (ch, i, (float) (0.5 * std::sin (0.01 * i + 1.3 * ch)));
        return result;
    }

    crv::AlignmentResult rejectedTarget()
    {
        crv::AlignmentResult result;
        result.error = "Low-confidence timing; no correction applied.";
        return result;
    }
}

int main (int argc, char** argv)
{
    const juce::String arg = argc == 2 ? juce::String (argv[1]) : juce::String();
    if (arg.isEmpty() || arg == "--help")
    {
        std::cerr << "usage: corvane-make-state-golden FILE\n"
                     "Writes the golden version-1 plug-in state (an applied correction at 2.5 s, 2 x 480 samples\n"
                     "at 48000 Hz, and a rejected target) to FILE. Exit status: 0 written, 2 usage or write error.\n";
        return arg == "--help" ? 0 : 2;
    }

    const std::vector<crv::AlignmentResult> results { correctedTarget(), rejectedTarget() };
    juce::MemoryBlock blob;
    crv::StateBlob::write (blob, { 50.0, true, -1 }, "Primary / Reference", &results);

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (arg);
    if (! file.replaceWithData (blob.getData(), blob.getSize()))
    {
        std::cerr << "corvane-make-state-golden: cannot write " << file.getFullPathName() << "\n";
        return 2;
    }
    return 0;
}

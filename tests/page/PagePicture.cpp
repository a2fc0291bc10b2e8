// Writes the --html page of results built here, with every mark a row can carry, for a person to
// look at in a browser:
//   corvane_page_picture OUTPUT.html
// Exit status 0 when the page was written.

#include "PageFixture.h"

#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: corvane_page_picture OUTPUT.html\n";
        return 2;
    }
    const auto run = crv::test::pageRun ("SC014_TK03_lav-2_boom_2027-01-04_scene-blocking.wav");
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    if (! file.replaceWithText (crv::align::htmlPage (run.options, run.outcomes, run.images)))
    {
        std::cerr << "could not write " << file.getFullPathName() << "\n";
        return 1;
    }
    std::cout << file.getFullPathName() << "\n";
    return 0;
}

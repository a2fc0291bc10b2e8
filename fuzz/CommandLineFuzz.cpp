// corvane-align's command line on arbitrary arguments (the input split at zero bytes, each taken
// as the program takes its own): either a UsageError with a message, or options it can run with.

#include "CommandLine.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::StringArray arguments;
    const auto* text = reinterpret_cast<const char*> (data);
    for (size_t start = 0, i = 0; i <= size; ++i)
        if (i == size || data[i] == 0)
        {
            if (i > start || i < size)
                arguments.add (crv::align::argumentText (text + start, i - start));
            start = i + 1;
        }

    // A folder that exists, so that FILE@SECONDS checks meet real files (the fuzz folder's own).
    static const auto workingDirectory = juce::File::getCurrentWorkingDirectory();
    try
    {
        const auto options = crv::align::parseCommandLine (arguments, workingDirectory);
        if (options.help || options.version)
            return 0;
        if (options.primaries.empty() || options.targets.empty())
            std::abort();
        if (options.jobs < 0 || options.jobs > 1024)
            std::abort();
        const auto& s = options.settings;
        if ((s.range != 10.0 && s.range != 20.0 && s.range != 50.0 && s.range != 100.0) || s.polarity < -1 || s.polarity > 1)
            std::abort();
        for (const auto* list : { &options.primaries, &options.targets })
            for (const auto& placed : *list)
                if (! std::isfinite (placed.position) || placed.file == juce::File())
                    std::abort();
    }
    catch (const crv::align::UsageError& e)
    {
        if (*e.what() == 0)
            std::abort();   // every refusal says why
    }
    return 0;
}

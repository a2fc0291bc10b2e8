// The plug-in state reader on arbitrary bytes: never a crash, a leak or undefined behaviour, and
// whatever it accepts writes back to a blob that reads the same and writes the same bytes again.

#include "StateBlob.h"

#include <cmath>
#include <cstdlib>

namespace
{
    juce::MemoryBlock rewrite (const crv::StateBlob::Content& content)
    {
        juce::MemoryBlock blob;
        // A blob that carried corrections keeps them, even none; one without stays without.
        crv::StateBlob::write (blob, content.settings, content.primaryTrack, &content.corrections);
        return blob;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto content = crv::StateBlob::read (data, size);
    if (! content)
        return 0;

    const auto once = rewrite (*content);
    const auto reread = crv::StateBlob::read (once.getData(), once.getSize());
    if (! reread)
        std::abort();   // an accepted state written back must be accepted again
    if (rewrite (*reread) != once)
        std::abort();   // and read the same: the same settings, primary track and corrections
    if (reread->settings.range != content->settings.range && ! std::isnan (content->settings.range))
        std::abort();
    if (reread->primaryTrack != content->primaryTrack || reread->corrections.size() != content->corrections.size())
        std::abort();
    return 0;
}

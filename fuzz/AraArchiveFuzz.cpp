// The ARA document archive reader on arbitrary bytes. An accepted archive writes back to exactly
// the bytes it was read from (anything after its last entry aside); a refused one yields nothing,
// so the document, which only changes after a whole archive was read, stays as it was.

#include "AraArchive.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::MemoryInputStream input (data, size, false);
    const auto entries = crv::AraArchive::read (input);
    if (! entries)
        return 0;

    std::vector<std::pair<std::string, const crv::SegmentList*>> toWrite;
    for (const auto& entry : *entries)
        toWrite.emplace_back (entry.persistentID, &entry.segments);

    juce::MemoryOutputStream output;
    if (! crv::AraArchive::write (output, toWrite))
        std::abort();
    const auto read = (size_t) input.getPosition();
    if (output.getDataSize() != read || std::memcmp (output.getData(), data, read) != 0)
        std::abort();
    return 0;
}

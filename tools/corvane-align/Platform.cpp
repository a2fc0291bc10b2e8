#include "Platform.h"

#include <cerrno>
#include <cstring>

namespace crv::align::platform
{

juce::String whyNoNewFiles (const juce::File& folder)
{
    const auto probe = folder.getChildFile (".corvane-align-probe-" + juce::String (processId()));
    if (const int error = createExclusive (probe); error != 0)
        return error == ENOENT ? juce::String ("files cannot be created there") : describeError (error);
    probe.deleteFile();
    return {};
}

juce::String describeError (int code)
{
    return juce::String (std::strerror (code));
}

} // namespace crv::align::platform

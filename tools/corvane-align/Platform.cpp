#include "Platform.h"

#include <cerrno>
#include <cstring>

namespace crv::align::platform
{

juce::File createHiddenBeside (const juce::File& file, const juce::String& ending)
{
    for (int attempt = 0;; ++attempt)
    {
        auto candidate = file.getSiblingFile ("." + file.getFileName() + "." + juce::String (processId())
                                              + "-" + juce::String (attempt) + ending);
        if (! candidate.exists() && createExclusive (candidate) != EEXIST)
            return candidate;
    }
}

juce::String whyNoNewFiles (const juce::File& folder)
{
    const auto probe = folder.getChildFile (".corvane-align-probe-" + juce::String (processId()));
    if (const int error = createExclusive (probe); error != 0)
        return error == ENOENT ? juce::String ("files cannot be created there") : describeError (error);

    // Every output is renamed into place at the very end: a folder that refuses it must be
    // found out now, not after all the analysis.
    const auto renamed = probe.getSiblingFile (probe.getFileName() + "-renamed");
    const int error = rename (probe, renamed, false);
    probe.deleteFile();
    renamed.deleteFile();
    if (error != 0)
        return "files cannot be renamed there: " + describeError (error);
    return {};
}

juce::String fileKey (const juce::File& file)
{
    // Names below the deepest existing folder cannot be links yet; they are taken as written.
    juce::StringArray below;
    auto existing = file;
    while (! existing.exists() && existing != existing.getParentDirectory())
    {
        below.insert (0, existing.getFileName());
        existing = existing.getParentDirectory();
    }

    auto key = juce::File (canonicalPath (existing));
    for (const auto& name : below)
        key = key.getChildFile (name);

   #if defined(_WIN32)
    return key.getFullPathName().toLowerCase();
   #else
    return key.getFullPathName();
   #endif
}

juce::String describeError (int code)
{
    return juce::String (std::strerror (code));
}

} // namespace crv::align::platform

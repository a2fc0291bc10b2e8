#pragma once

#include <juce_core/juce_core.h>

#include <map>

namespace crv::align
{

/** Every file a run reads or writes, claimed before any work and compared by one key (the
    canonical path; letter case too on Windows), so that a link, "..", or another spelling of one
    file cannot have it written twice or an input replaced. */
class OutputPlan
{
public:
    /** An input: nothing may be written in its place. */
    void addInput (const juce::File& file);

    /** A file the run will write, described for messages ("the report", "an output"). Throws
        InputError when an input or another output already claims it. */
    void claim (const juce::File& file, const juce::String& what);

    bool isClaimed (const juce::File& file) const;

private:
    std::map<juce::String, juce::String> claims;   // file key -> what it is
};

} // namespace crv::align

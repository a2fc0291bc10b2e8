#pragma once

#include "WavMetadata.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace crv::align
{

/** A file that could not be written; the text names it and says why. */
struct WriteError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/** The name of the aligned copy of target: <name>.aligned.wav in outDir, or beside the target
    when outDir is empty. */
juce::File alignedFileFor (const juce::File& target, const juce::File& outDir);

/** A folder made for a run's outputs, with whatever parents were missing. A run that is refused
    or cancelled takes away what it made, as long as it is still empty. */
class MadeFolder
{
public:
    /** Creates folder and its missing parents; false when it cannot be made. */
    bool make (const juce::File& folder);

    /** Removes the folders make() created, innermost first, while they are empty. */
    void removeIfEmpty() noexcept;

private:
    std::vector<juce::File> created;   // innermost first
};

/** Output files written in two steps: each is first written completely under a hidden temporary
    name beside its destination, and only renamed into place by commit, which never replaces an
    existing file. Whatever is not committed (a failure, a cancelled run) is deleted when this
    object is, so no half-written or unwanted file stays behind. Its functions may be called from
    several threads at once. */
class StagedOutputs
{
public:
    StagedOutputs() = default;
    ~StagedOutputs();

    StagedOutputs (const StagedOutputs&) = delete;
    StagedOutputs& operator= (const StagedOutputs&) = delete;

    /** Writes audio as 32-bit float WAV (see FloatWav.h; channelMask above two channels), with
        the metadata chunks before its data and a coding-history line for the new format, to a
        temporary beside destination and returns its index for commit. Throws WriteError (and
        leaves no temporary). */
    int stageWav (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::File& destination,
                  const std::vector<WavChunk>& metadata = {}, juce::uint32 channelMask = 0);

    /** Audio handed over a block at a time: read fills frames 0 .. count - 1 of its buffer (of
        channels channels) with frames first .. first + count - 1; false when it cannot. */
    struct FrameBlocks
    {
        int channels = 0, frames = 0;
        std::function<bool (juce::AudioBuffer<float>&, int first, int count)> read;
    };

    /** stageWav of audio that is never held whole (a long take). */
    int stageWav (const FrameBlocks& audio, double sampleRate, const juce::File& destination,
                  const std::vector<WavChunk>& metadata = {}, juce::uint32 channelMask = 0);

    /** Writes text (UTF-8) to a temporary beside destination. Throws WriteError. */
    int stageText (const juce::String& text, const juce::File& destination);

    /** Writes bytes to a temporary beside destination. Throws WriteError. */
    int stageBytes (const juce::MemoryBlock& bytes, const juce::File& destination);

    /** Moves a staged file to its destination. With replace false an existing destination is
        never touched (WriteError); with replace true it is replaced in one step. On failure the
        temporary is deleted. */
    void commit (int index, bool replace);

    /** Deletes every temporary that was not committed. */
    void discardAll() noexcept;

private:
    struct Staged
    {
        juce::File temporary, destination;
        bool pending = true;
    };

    int add (const juce::File& temporary, const juce::File& destination);
    void drop (int index);
    int finishStaged (int index);
    juce::File temporaryFor (const juce::File& destination);

    std::mutex lock;            // guards files and the choice of temporary names
    std::vector<Staged> files;
};

} // namespace crv::align

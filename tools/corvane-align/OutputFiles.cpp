/*
 * Writes outputs in two steps, so that a run which fails or is cancelled leaves no half-written
 * file under a final name. Staging creates a temporary, registers it, fills it, syncs it to disk
 * and returns an index; commit takes that index and renames the temporary to its destination.
 * Whatever is still pending is deleted by discardAll, which the destructor also runs. Worker
 * threads share one list of staged files, so a mutex guards it while the slow disk writes run
 * outside the lock. Folders made for the outputs are recorded separately, so that a refused or
 * stopped run can remove them.
 */
#include "OutputFiles.h"

#include "FloatWav.h"
#include "Platform.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cerrno>
#include <cstdio>

namespace crv::align
{

namespace
{
    // Callers pass the destination, not the hidden temporary, so the message names a path the user
    // knows.
    [[noreturn]] void fail (const juce::File& file, const juce::String& why)
    {
        throw WriteError ((file.getFullPathName() + ": " + why).toStdString());
    }
}

// With no outDir, "a/take.wav" gives "a/take.aligned.wav"; with outDir "out" it gives
// "out/take.aligned.wav". Targets of the same name from different folders therefore map to one
// file in outDir.
juce::File alignedFileFor (const juce::File& target, const juce::File& outDir)
{
    const auto folder = outDir == juce::File() ? target.getParentDirectory() : outDir;
    return folder.getChildFile (target.getFileNameWithoutExtension() + ".aligned.wav");
}

bool MadeFolder::make (const juce::File& folder)
{
    // Collected before anything is created, deepest folder first, because afterwards the new
    // folders could not be told from those that were already there. A folder that exists adds
    // nothing to the list.
    std::vector<juce::File> missing;
    for (auto f = folder; ! f.exists() && f != f.getParentDirectory(); f = f.getParentDirectory())
        missing.push_back (f);

    // Another run (a shard of the same day) may make the same folders at the same moment.
    if (! folder.createDirectory())
        return folder.isDirectory();
    created.insert (created.end(), missing.begin(), missing.end());
    return true;
}

void MadeFolder::removeIfEmpty() noexcept
{
    // rmdir fails on a folder with anything in it, so nothing but empty folders can go.
    for (const auto& folder : created)
        if (! platform::removeEmptyFolder (folder))
            break;
    created.clear();
}

StagedOutputs::~StagedOutputs()
{
    discardAll();
}

juce::File StagedOutputs::temporaryFor (const juce::File& destination)
{
    // Hidden, beside the destination (so the final rename stays on one file system), and
    // unique to this process: a name is taken when it is created, under the lock.
    const std::lock_guard<std::mutex> guard (lock);
    return platform::createHiddenBeside (destination, ".part");
}

// Entries are never erased, only marked as no longer pending, so an index stays valid while other
// threads add files.
int StagedOutputs::add (const juce::File& temporary, const juce::File& destination)
{
    const std::lock_guard<std::mutex> guard (lock);
    files.push_back ({ temporary, destination, true });
    return (int) files.size() - 1;
}

// Takes the lock itself, so it must not be called with the lock held; the file is deleted after
// the lock is released.
void StagedOutputs::drop (int index)
{
    juce::File temporary;
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& staged = files[(size_t) index];
        staged.pending = false;
        temporary = staged.temporary;
    }
    temporary.deleteFile();
}

int StagedOutputs::stageWav (const juce::AudioBuffer<float>& audio, double sampleRate, const juce::File& destination,
                             const std::vector<WavChunk>& metadata, juce::uint32 channelMask)
{
    FloatWavFormat format;
    format.channels = audio.getNumChannels();
    format.sampleRate = sampleRate;
    format.frames = audio.getNumSamples();
    format.channelMask = channelMask;
    // The cast to int is enough here because the frame count itself came from an int.
    return stageWav (format, [&audio] (juce::int64 start, juce::AudioBuffer<float>& block)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            block.copyFrom (ch, 0, audio, ch, (int) start, block.getNumSamples());
        return true;
    }, destination, metadata);
}

int StagedOutputs::stageWav (const FloatWavFormat& format, const FrameSource& source, const juce::File& destination,
                             const std::vector<WavChunk>& metadata)
{
    const auto temporary = temporaryFor (destination);
    const int index = add (temporary, destination);

    bool written = false;
    {
        // The inner scope closes the stream before finishStaged syncs the file by its path.
        juce::FileOutputStream stream (temporary);
        if (! stream.openedOk())
        {
            drop (index);
            fail (destination, "cannot be written (" + stream.getStatus().getErrorMessage() + ")");
        }
        try
        {
            written = writeFloatWav (stream, format, withCodingHistoryLine (metadata, format), source)
                   && stream.getStatus().wasOk();
        }
        catch (...)
        {
            drop (index);
            // An exception from the source keeps its type, so a failed read is not reported as a
            // WriteError.
            throw;
        }
    }

    if (! written)
    {
        drop (index);
        fail (destination, "could not be written completely (disk full or not writable?)");
    }

    return finishStaged (index);
}

int StagedOutputs::finishStaged (int index)
{
    juce::File temporary, destination;
    {
        // Copied under the lock, since another thread's add may reallocate the list during the
        // sync.
        const std::lock_guard<std::mutex> guard (lock);
        temporary = files[(size_t) index].temporary;
        destination = files[(size_t) index].destination;
    }

    if (! platform::syncToDisk (temporary))
    {
        drop (index);
        fail (destination, "could not be written completely (disk full or not writable?)");
    }

    return index;
}

int StagedOutputs::stageText (const juce::String& text, const juce::File& destination)
{
    const auto temporary = temporaryFor (destination);
    const int index = add (temporary, destination);

    bool written = false;
    {
        juce::FileOutputStream stream (temporary);
        if (stream.openedOk())
        {
            written = stream.writeText (text, false, false, nullptr);
            // Flushed before the status is checked, so that an error on the last buffered bytes
            // counts too.
            stream.flush();
            written = written && stream.getStatus().wasOk();
        }
    }

    if (! written || ! platform::syncToDisk (temporary))
    {
        drop (index);
        fail (destination, "could not be written");
    }

    return index;
}

int StagedOutputs::stageBytes (const juce::MemoryBlock& bytes, const juce::File& destination)
{
    const auto temporary = temporaryFor (destination);
    const int index = add (temporary, destination);

    bool written = false;
    {
        juce::FileOutputStream stream (temporary);
        if (stream.openedOk())
        {
            written = stream.write (bytes.getData(), bytes.getSize());
            stream.flush();
            written = written && stream.getStatus().wasOk();
        }
    }

    if (! written || temporary.getSize() != (juce::int64) bytes.getSize() || ! platform::syncToDisk (temporary))
    {
        drop (index);
        fail (destination, "could not be written");
    }

    return index;
}

void StagedOutputs::commit (int index, bool replace)
{
    Staged staged;
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& entry = files.at ((size_t) index);
        jassert (entry.pending);
        // Cleared before the rename: from here commit alone answers for the temporary, and
        // discardAll will not touch it. A failed commit deletes it, so the index cannot be
        // committed again.
        entry.pending = false;
        staged = entry;
    }

    const int error = platform::rename (staged.temporary, staged.destination, replace);
    if (error == 0)
        return;

    staged.temporary.deleteFile();
    if (error == EEXIST)
        fail (staged.destination, "already exists; not overwritten");
    fail (staged.destination, "could not be created (" + platform::describeError (error) + ")");
}

void StagedOutputs::discardAll() noexcept
{
    // Committed and dropped entries are skipped, so finished outputs stay and a second call does
    // nothing.
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& staged : files)
    {
        if (staged.pending)
            staged.temporary.deleteFile();
        staged.pending = false;
    }
}

} // namespace crv::align

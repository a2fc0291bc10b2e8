#include "ReaperCorrection.h"
#include "ReaperCalls.h"
#include "ReaperItemCapture.h"
#include "TakeSources.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace crv
{

using namespace reaper;

namespace
{
    constexpr int writeBlockFrames = 32768;
}

juce::File ReaperCorrection::renderFolder (ReaProject* proj) const
{
    std::vector<char> buffer (fileNameBufferSize, 0);
    CRV_REAPER_FUNCTION (host, GetProjectPathEx) (proj, buffer.data(), fileNameBufferSize);
    const auto path = readUtf8 (buffer);

    // A relative or empty path would put the files wherever the host's working folder is.
    if (! juce::File::isAbsolutePath (path))
        fail ("Could not create project render folder.");

    const auto folder = juce::File (path).getChildFile (ReaperHost::renderFolderName);
    if (! folder.createDirectory().wasOk() || ! folder.isDirectory())
        fail ("Could not create project render folder.");
    return folder;
}

juce::File ReaperCorrection::writeCorrectedFile (const juce::File& folder, const AlignmentResult& result) const
{
    auto file = folder.getChildFile ("CRV_" + juce::Uuid().toString() + ".wav");
    while (file.exists())   // never overwrite
        file = folder.getChildFile ("CRV_" + juce::Uuid().toString() + ".wav");

    const auto& rendered = result.rendered;
    {
        auto stream = std::make_unique<juce::FileOutputStream> (file, writeBlockFrames);
        if (! stream->openedOk())
            fail ("Could not create corrected WAV.");

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), result.target->sampleRate, (unsigned int) rendered.getNumChannels(),
                                 32, juce::StringPairArray(), 0));
        if (writer == nullptr)
        {
            stream.reset();
            file.deleteFile();
            fail ("Could not write corrected WAV.");
        }
        stream.release();   // the writer owns it now

        // In blocks: the writer converts each call through a temporary copy of its samples, which
        // for a whole ten-minute clip would be hundreds of megabytes.
        for (int start = 0; start < rendered.getNumSamples(); start += writeBlockFrames)
        {
            if (! writer->writeFromAudioSampleBuffer (rendered, start, std::min (writeBlockFrames, rendered.getNumSamples() - start)))
            {
                writer.reset();
                file.deleteFile();
                fail ("Could not write corrected WAV.");
            }
        }
    }

    // The writer cannot report a failed final flush (a full disk): a short file is such a failure,
    // and a half-written file must not be swapped into a take.
    const auto dataBytes = (juce::int64) rendered.getNumChannels() * rendered.getNumSamples() * 4;
    if (file.getSize() < dataBytes + 44)
    {
        file.deleteFile();
        fail ("Could not write corrected WAV.");
    }

    return file;
}

void ReaperCorrection::closeRolledBack (ReaProject* proj, const char* undoLabel, const std::runtime_error& failure,
                                        const juce::String& rollBackFailure)
{
    // Resolved before the block was opened, so this cannot be missing now.
    CRV_REAPER_FUNCTION (host, Undo_EndBlock2) (proj, undoLabel, -1);

    if (rollBackFailure.isNotEmpty())
        throw Failure ((juce::String::fromUTF8 (failure.what()) + " Roll-back failed: " + rollBackFailure).toStdString());
    throw failure;
}

void ReaperCorrection::rollBackApply (const std::vector<CapturedItem*>& begun, ReaProject* proj,
                                      const std::runtime_error& failure)
{
    juce::String rollBackFailure;

    for (auto* item : begun)
    {
        try
        {
            sources.replaceTakeSource (*item, item->sourcePath, item->startOffset);
            item->appliedPath.clear();
        }
        catch (const std::exception& e)
        {
            // Keep going: every other item still gets put back, and the block is closed.
            if (rollBackFailure.isEmpty())
                rollBackFailure = juce::String::fromUTF8 (e.what());
        }
    }

    closeRolledBack (proj, ReaperHost::rolledBackUndoLabel, failure, rollBackFailure);
}

void ReaperCorrection::rollBackRevert (const std::vector<CapturedItem*>& switched, ReaProject* proj,
                                       const std::runtime_error& failure)
{
    juce::String rollBackFailure;

    for (auto* item : switched)
    {
        try
        {
            sources.replaceTakeSource (*item, item->appliedPath, 0.0);
        }
        catch (const std::exception& e)
        {
            if (rollBackFailure.isEmpty())
                rollBackFailure = juce::String::fromUTF8 (e.what());
        }
    }

    closeRolledBack (proj, ReaperHost::revertRolledBackUndoLabel, failure, rollBackFailure);
}

void ReaperCorrection::apply (std::vector<CapturedItem>& items, const std::vector<AlignmentResult>& results)
{
    // REAPER reads a null project as "the active one": without our own project, nothing may be
    // written into another project's folder.
    auto* const proj = host.project();
    if (proj == nullptr || ! host.isAvailable())
        fail (itemChangedMessage);

    const auto folder = renderFolder (proj);

    std::vector<std::pair<CapturedItem*, juce::File>> replacements;

    for (const auto& result : results)
    {
        if (! result.isAccepted() || result.target == nullptr)
            continue;

        for (auto& item : items)
        {
            if (item.clip == nullptr || item.clip->id != result.target->id)
                continue;

            capture.validateItem (item, false);
            replacements.emplace_back (&item, writeCorrectedFile (folder, result));
        }
    }

    if (replacements.empty())
        fail ("No accepted target corrections.");

    // Everything needed once the block is open is resolved now: a missing function must not
    // leave the block open, the swaps half done or a finished swap reported as a failure.
    auto beginBlock = CRV_REAPER_FUNCTION (host, Undo_BeginBlock2);
    auto endBlock = CRV_REAPER_FUNCTION (host, Undo_EndBlock2);
    auto updateArrange = CRV_REAPER_FUNCTION (host, UpdateArrange);
    sources.requireSwapFunctions();

    beginBlock (proj);

    std::vector<CapturedItem*> begun;
    for (auto& [item, file] : replacements)
    {
        begun.push_back (item);
        try
        {
            sources.replaceTakeSource (*item, file.getFullPathName(), 0.0);
            item->appliedPath = file.getFullPathName();
        }
        catch (const std::runtime_error& failure)
        {
            rollBackApply (begun, proj, failure);
        }
    }

    endBlock (proj, ReaperHost::applyUndoLabel, -1);
    updateArrange();
}

RevertOutcome ReaperCorrection::revert (std::vector<CapturedItem>& items)
{
    RevertOutcome outcome;

    // Another project tab in front (or ours closed) is no edit of an item: nothing can be proven
    // now, and the user can come back to it.
    auto* const proj = host.project();
    const bool anyApplied = std::any_of (items.begin(), items.end(),
                                         [] (const CapturedItem& item) { return item.appliedPath.isNotEmpty(); });
    if (anyApplied && (proj == nullptr || ! host.isAvailable()))
        fail (itemChangedMessage);

    std::vector<CapturedItem*> toSwitch;
    for (auto& item : items)
    {
        if (item.appliedPath.isEmpty())
            continue;

        try
        {
            capture.validateItem (item, true);
            toSwitch.push_back (&item);
            continue;
        }
        catch (const std::runtime_error& applied)
        {
            try
            {
                // Already back in its captured state (a partial host Undo): nothing to switch.
                capture.validateItem (item, false);
            }
            catch (const std::runtime_error&)
            {
                // Edited since the correction: switching it could undo the user's edit.
                outcome.kept.push_back (&item);
                if (outcome.firstFailure.isEmpty())
                    outcome.firstFailure = juce::String::fromUTF8 (applied.what());
            }
        }
    }

    // With items kept and nothing to switch, an empty undo point would only clutter the history.
    if (toSwitch.empty() && ! outcome.kept.empty())
        return outcome;

    if (proj == nullptr)
        fail (itemChangedMessage);

    auto beginBlock = CRV_REAPER_FUNCTION (host, Undo_BeginBlock2);
    auto endBlock = CRV_REAPER_FUNCTION (host, Undo_EndBlock2);
    auto updateArrange = CRV_REAPER_FUNCTION (host, UpdateArrange);
    sources.requireSwapFunctions();

    beginBlock (proj);

    std::vector<CapturedItem*> switched;
    for (auto* item : toSwitch)
    {
        switched.push_back (item);
        try
        {
            sources.replaceTakeSource (*item, item->sourcePath, item->startOffset);
        }
        catch (const std::runtime_error& failure)
        {
            rollBackRevert (switched, proj, failure);
        }
    }

    for (auto& item : items)
        if (std::find (outcome.kept.begin(), outcome.kept.end(), &item) == outcome.kept.end())
            item.appliedPath.clear();

    outcome.switched = (int) switched.size();
    endBlock (proj, ReaperHost::revertUndoLabel, -1);
    updateArrange();
    return outcome;
}

} // namespace crv

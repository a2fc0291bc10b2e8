#pragma once

#include "AlignmentResult.h"
#include "AnalysisSettings.h"

#include <optional>

namespace crv
{

/** The persisted plug-in state: little-endian numbers, one-byte bools, UTF-8 strings with a zero
    byte. Corrections are stored only for an applied sidechain replay. */
namespace StateBlob
{
    constexpr int32_t magic = 0x43525632;   // "CRV2"
    constexpr int32_t version = 1;
    constexpr size_t minimumSize = 20;
    constexpr size_t maximumSize = 268435456;   // 256 MiB
    constexpr int maximumResults = 100;

    // After the entries, an optional section that readers before it skip: for each entry the
    // target's names and figures and its delay curve, so a reopened project can show what plays.
    // Version 2 adds the doubtful stretches, the worse-after flag, the take's comb scores and
    // every view's figures (spectra, correlation). A reader skips a version it does not know.
    constexpr int32_t detailsMagic = 0x43525644;   // "CRVD"
    constexpr int32_t detailsVersion = 2;
    constexpr int maximumDetailPoints = 200000;
    constexpr int maximumFigureValues = 200000;    // per spectrum array and for the correlation

    struct Content
    {
        AnalysisSettings settings;
        juce::String primaryTrack;
        std::vector<AlignmentResult> corrections;   // empty when the blob carries none
    };

    /** True for a clip sample rate the reader takes: 8000 to 384000 Hz. */
    bool isStorableRate (double sampleRate) noexcept;

    /** True for settings the reader takes: a finite range of 1 to 100 ms, polarity -1, 0 or 1. */
    bool isStorable (const AnalysisSettings& settings) noexcept;

    /** True when read() would take a blob carrying these corrections without their figures:
        their number, every accepted result's clip and audio, and the size of the whole blob. */
    bool canStore (const std::vector<AlignmentResult>& corrections, const juce::String& primaryTrack) noexcept;

    /** True when read() would also take the figures of these corrections (a sign of 1 or -1,
        finite figures, curves and stretches, arrays within their limits, the whole size). */
    bool canStoreFigures (const std::vector<AlignmentResult>& corrections, const juce::String& primaryTrack) noexcept;

    /** Replaces dest with the blob. corrections is null when the blob carries none; withFigures
        false leaves out the figures section (as a writer before it did). */
    void write (juce::MemoryBlock& dest, const AnalysisSettings& settings, const juce::String& primaryTrack,
                const std::vector<AlignmentResult>* corrections, bool withFigures = true);

    /** The content of a well-formed blob, or nothing when any check fails. Never throws for bad
        input; allocates only after the sizes it reads have been checked against the data. */
    std::optional<Content> read (const void* data, size_t size);
}

} // namespace crv

#pragma once

// Temporary folders for tests that run side by side in several processes (ctest -j).

#include <juce_core/juce_core.h>

#include <filesystem>
#include <random>
#include <system_error>

namespace crv::test
{

/** A new, empty folder under the system's temporary folder, named prefix-<random>. The name is
    taken by creating the folder, which fails when it exists: another process that picked the
    same name at the same moment cannot be handed the same folder (a name that was free when
    looked at may be taken before it is created). An invalid File when none could be made. */
inline juce::File makeUniqueTempFolder (const juce::String& prefix)
{
    const auto parent = juce::File::getSpecialLocation (juce::File::tempDirectory);
    parent.createDirectory();
    std::random_device random;   // not seeded by the clock: processes started together differ
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto name = ((juce::uint64) random() << 32) | (juce::uint64) random();
        const auto candidate = parent.getChildFile (prefix + "-" + juce::String::toHexString ((juce::int64) name));
        std::error_code error;
        if (std::filesystem::create_directory (std::filesystem::path (candidate.getFullPathName().toWideCharPointer()), error))
            return candidate;
    }
    return {};
}

/** A folder from makeUniqueTempFolder, deleted with all it holds when this goes. */
struct ScopedTempFolder
{
    explicit ScopedTempFolder (const juce::String& prefix) : folder (makeUniqueTempFolder (prefix)) {}
    ~ScopedTempFolder()
    {
        if (folder != juce::File())
            folder.deleteRecursively();
    }
    ScopedTempFolder (const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator= (const ScopedTempFolder&) = delete;

    const juce::File folder;
};

} // namespace crv::test

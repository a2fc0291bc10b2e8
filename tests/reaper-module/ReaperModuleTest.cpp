// The built Corvane.vst3, loaded as a VST3 host loads it (dlopen, the module's factory, the
// component and controller initialised with a host context and connected), with a host context
// that answers REAPER's interface ID with the simulated REAPER.
#include "FakeReaper.h"
#include "TempFolder.h"

#include "Vst3ModuleHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace Steinberg;
using crv::test::FakeReaper;

namespace
{
    using crv::test::vst3::Instance;
    using crv::test::vst3::module;

    /** A host context that answers REAPER's interface when it has one to give. */
    struct HostContext : crv::test::vst3::HostContext
    {
        explicit HostContext (crv::reaper::IReaperHostApplication* reaper)
            : crv::test::vst3::HostContext ([reaper] (const TUID iid, void** obj) -> tresult
              {
                  if (reaper != nullptr && FUnknownPrivate::iidEqual (iid, crv::reaper::hostApplicationIID))
                      return reaper->queryInterface (iid, obj);
                  *obj = nullptr;
                  return kNoInterface;
              })
        {
        }
    };

    template <typename Predicate>
    bool waitFor (Predicate&& predicate, int milliseconds = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (milliseconds);
        while (! predicate() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        return predicate();
    }

    bool asked (const FakeReaper& reaper, const std::string& name)
    {
        const auto names = reaper.lookups();
        return std::find (names.begin(), names.end(), name) != names.end();
    }
}

TEST (ReaperModule, TheBuiltPlugInBindsToReaperThroughTheHostContext)
{
    ASSERT_NE (module().factory, nullptr) << dlerror();

    FakeReaper reaper;
    const crv::test::ScopedTempFolder projectFolder ("crv-module");
    ASSERT_TRUE (projectFolder.folder.isDirectory());
    auto& project = reaper.addProject (projectFolder.folder);
    HostContext context (reaper.hostFor (project));

    {
        Instance plugin (&context);
        ASSERT_TRUE (plugin.isComplete());

        // Bound: the plug-in holds a reference of its own, and its timer, on the plug-in's own
        // message thread, asks REAPER for functions by name.
        EXPECT_EQ (reaper.referenceCount (project), 2);
        EXPECT_TRUE (waitFor ([&] { return asked (reaper, "PCM_Source_BuildPeaks"); }));
    }

    // The instance is gone and so is its reference.
    EXPECT_TRUE (waitFor ([&] { return reaper.referenceCount (project) == 1; }));
}

TEST (ReaperModule, AnotherHostNeverReachesReaper)
{
    ASSERT_NE (module().factory, nullptr);

    FakeReaper reaper;
    const crv::test::ScopedTempFolder projectFolder ("crv-module");
    ASSERT_TRUE (projectFolder.folder.isDirectory());
    auto& project = reaper.addProject (projectFolder.folder);
    reaper.hostFor (project);
    HostContext context (nullptr);   // a host that does not answer REAPER's interface

    {
        Instance plugin (&context);
        ASSERT_TRUE (plugin.isComplete());
        std::this_thread::sleep_for (std::chrono::milliseconds (300));   // several timer ticks
    }

    EXPECT_TRUE (reaper.lookups().empty());
    EXPECT_EQ (reaper.referenceCount (project), 1);
}

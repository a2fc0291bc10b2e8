// The built Corvane.vst3, loaded as a VST3 host loads it (dlopen, the module's factory, the
// component and controller initialised with a host context and connected), with a host context
// that answers REAPER's interface ID with the simulated REAPER.
#include "FakeReaper.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace Steinberg;
using crv::test::FakeReaper;

namespace
{
    /** A VST3 host context; answers REAPER's interface when it has one to give. */
    class HostContext : public Vst::IHostApplication
    {
    public:
        explicit HostContext (crv::reaper::IReaperHostApplication* reaperInterface) : reaper (reaperInterface) {}
        virtual ~HostContext() = default;

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            if (FUnknownPrivate::iidEqual (iid, FUnknown_iid) || FUnknownPrivate::iidEqual (iid, Vst::IHostApplication_iid))
            {
                addRef();
                *obj = this;
                return kResultOk;
            }
            if (reaper != nullptr && FUnknownPrivate::iidEqual (iid, crv::reaper::hostApplicationIID))
                return reaper->queryInterface (iid, obj);

            *obj = nullptr;
            return kNoInterface;
        }

        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        tresult PLUGIN_API getName (Vst::String128 name) override
        {
            const char* text = "Corvane module test";
            for (int i = 0; i < 128; ++i)
                if ((name[i] = (Vst::TChar) text[i]) == 0)
                    break;
            return kResultOk;
        }

        tresult PLUGIN_API createInstance (TUID, TUID, void** obj) override
        {
            *obj = nullptr;
            return kNotImplemented;
        }

    private:
        crv::reaper::IReaperHostApplication* reaper;
    };

    /** The module, loaded once for the executable. */
    struct Module
    {
        Module()
        {
            const auto binary = std::string (CORVANE_VST3_BUNDLE) + "/Contents/x86_64-linux/Corvane.so";
            library = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr)
                return;
            auto entry = reinterpret_cast<bool (*) (void*)> (dlsym (library, "ModuleEntry"));
            auto getFactory = reinterpret_cast<IPluginFactory* (*)()> (dlsym (library, "GetPluginFactory"));
            if (entry != nullptr && getFactory != nullptr && entry (library))
                factory = getFactory();
        }

        /** The class ID of the factory class with that category. */
        bool classId (const char* category, TUID out) const
        {
            for (int32 i = 0; i < factory->countClasses(); ++i)
            {
                PClassInfo info {};
                if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, category) == 0)
                {
                    std::memcpy (out, info.cid, sizeof (TUID));
                    return true;
                }
            }
            return false;
        }

        void* library = nullptr;
        IPluginFactory* factory = nullptr;
    };

    Module& module()
    {
        static Module loaded;
        return loaded;
    }

    /** One plug-in instance: component and controller initialised with context and connected. */
    struct Instance
    {
        explicit Instance (FUnknown* context)
        {
            auto& m = module();
            TUID componentClass {}, controllerClass {};
            if (m.factory == nullptr || ! m.classId ("Audio Module Class", componentClass)
                || ! m.classId ("Component Controller Class", controllerClass))
                return;

            m.factory->createInstance (componentClass, Vst::IComponent_iid, (void**) &component);
            m.factory->createInstance (controllerClass, Vst::IEditController_iid, (void**) &controller);
            if (component == nullptr || controller == nullptr)
                return;

            component->initialize (context);
            controller->initialize (context);
            component->queryInterface (Vst::IConnectionPoint_iid, (void**) &componentPoint);
            controller->queryInterface (Vst::IConnectionPoint_iid, (void**) &controllerPoint);
            if (componentPoint != nullptr && controllerPoint != nullptr)
            {
                componentPoint->connect (controllerPoint);
                controllerPoint->connect (componentPoint);
            }
        }

        ~Instance()
        {
            if (componentPoint != nullptr && controllerPoint != nullptr)
            {
                controllerPoint->disconnect (componentPoint);
                componentPoint->disconnect (controllerPoint);
            }
            for (FUnknown* object : { (FUnknown*) componentPoint, (FUnknown*) controllerPoint })
                if (object != nullptr)
                    object->release();
            if (controller != nullptr)
            {
                controller->terminate();
                controller->release();
            }
            if (component != nullptr)
            {
                component->terminate();
                component->release();
            }
        }

        bool isComplete() const { return componentPoint != nullptr && controllerPoint != nullptr; }

        Vst::IComponent* component = nullptr;
        Vst::IEditController* controller = nullptr;
        Vst::IConnectionPoint* componentPoint = nullptr;
        Vst::IConnectionPoint* controllerPoint = nullptr;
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
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("crv-module", "", false);
    auto& project = reaper.addProject (folder);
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
    auto& project = reaper.addProject (juce::File::getSpecialLocation (juce::File::tempDirectory));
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

/*
 * Gives tests a VST3 plug-in instance made the way a host makes one. The first call of module()
 * opens the shared library and fetches its factory, and later calls share that result. An Instance
 * looks up the two class IDs, creates the component and the controller, initialises both with the
 * caller's context and connects them; its destructor undoes this in reverse. Failures leave null
 * pointers instead of throwing, so isComplete() has to be checked before an instance is used. The
 * context must outlive the instance.
 */
#pragma once

// The built Corvane.vst3 loaded as a VST3 host loads it: dlopen, the module's factory, the
// component and controller initialised with a host context and connected.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <string>

namespace crv::test::vst3
{

using namespace Steinberg;

/** A VST3 host context; answers further interfaces through extra when it is given. */
class HostContext : public Vst::IHostApplication
{
public:
    using Extra = std::function<tresult (const TUID iid, void** obj)>;

    explicit HostContext (Extra extraInterfaces = {}) : extra (std::move (extraInterfaces)) {}
    virtual ~HostContext() = default;

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (FUnknownPrivate::iidEqual (iid, FUnknown_iid) || FUnknownPrivate::iidEqual (iid, Vst::IHostApplication_iid))
        {
            addRef();
            *obj = this;
            return kResultOk;
        }
        // Interfaces beyond the two above go to extra, which then has to set *obj itself as well
        // as give the result.
        if (extra)
            return extra (iid, obj);

        *obj = nullptr;
        return kNoInterface;
    }

    // The counts are constant: release() does not delete the context, so its owner decides its
    // lifetime and has to keep it alive while a plug-in holds it.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API getName (Vst::String128 name) override
    {
        const char* text = "Corvane module test";
        // Copies up to and including the terminating zero, so the loop ends before text is read
        // past its end.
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
    Extra extra;
};

/** The module, loaded once for the executable. */
struct Module
{
    Module()
    {
        const auto binary = std::string (CORVANE_VST3_BUNDLE) + "/Contents/x86_64-linux/Corvane.so";
        // RTLD_NOW resolves undefined functions here, so a missing one makes dlopen fail at once;
        // RTLD_LOCAL keeps the module's symbols out of later lookups by other libraries.
        library = dlopen (binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        auto entry = reinterpret_cast<bool (*) (void*)> (dlsym (library, "ModuleEntry"));
        auto getFactory = reinterpret_cast<IPluginFactory* (*)()> (dlsym (library, "GetPluginFactory"));
        // ModuleEntry has to succeed before the factory is asked for; otherwise factory stays
        // null.
        if (entry != nullptr && getFactory != nullptr && entry (library))
            factory = getFactory();
    }

    /** The class ID of the factory class with that category. */
    bool classId (const char* category, TUID out) const
    {
        // The first matching class wins. factory must not be null, which Instance tests before it
        // calls this.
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

inline Module& module()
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
        // Each side needs the other's connection point, so they are joined both ways or not at
        // all.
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
        // queryInterface gave each point its own reference, separate from those that component and
        // controller hold.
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

} // namespace crv::test::vst3

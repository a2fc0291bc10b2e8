/*
 * Puts a reference-counted factory in front of the framework's and forwards class queries to it
 * unchanged. moduleFactory makes the shared instance on first use and adds a reference for each
 * later caller; the last release clears the shared pointer and destroys it. Creating an audio
 * effect component takes an extra step: the framework builds it, attachAdapter stores a
 * HostBusAdapter in its processor, and a later query for IAudioProcessor then reaches that
 * adapter. The adapter must be attached before the host receives the object.
 */
#include "PluginFactory.h"
#include "HostBusAdapter.h"
#include "Processor.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <cstring>
#include <mutex>

namespace crv::vst3
{

using namespace Steinberg;

namespace
{
    // Guards factoryInstance together with the drop to zero references, so moduleFactory cannot
    // add a reference to an instance that release is about to delete.
    std::mutex factoryLock;
    PluginFactory* factoryInstance = nullptr;

    /** Gives the component made by the framework its HostBusAdapter, owned by its processor. */
    void attachAdapter (FUnknown& component)
    {
        void* access = nullptr;
        // The pointer that comes back is cast straight to Processor, so whatever answers this
        // query must store a Processor* in it. A component that does not answer stays unwrapped.
        if (component.queryInterface (Processor::vst3AccessIid, &access) != kResultOk || access == nullptr)
            return;
        auto& processor = *static_cast<Processor*> (access);

        // No adapter yet: this is the framework's own interface, with a reference to give back.
        Vst::IAudioProcessor* own = nullptr;
        if (component.queryInterface (Vst::IAudioProcessor::iid, (void**) &own) != kResultOk || own == nullptr)
            return;

        processor.setAudioProcessorInterface (std::make_unique<HostBusAdapter> (*own));
        own->release();
    }
}

PluginFactory::PluginFactory (IPluginFactory* frameworkFactory) : framework (frameworkFactory)
{
    // An interface the framework lacks leaves its pointer null. That null makes queryInterface
    // refuse the interface and the matching methods return kNotImplemented.
    framework->queryInterface (IPluginFactory2::iid, (void**) &framework2);
    framework->queryInterface (IPluginFactory3::iid, (void**) &framework3);
}

PluginFactory::~PluginFactory()
{
    // Each successful query in the constructor added a reference, so up to three are given back
    // here, the framework's original one last.
    for (FUnknown* f : { (FUnknown*) framework3, (FUnknown*) framework2, (FUnknown*) framework })
        if (f != nullptr)
            f->release();
}

tresult PLUGIN_API PluginFactory::queryInterface (const TUID iid, void** obj)
{
    const bool ours = FUnknownPrivate::iidEqual (iid, FUnknown::iid) || FUnknownPrivate::iidEqual (iid, IPluginFactory::iid)
                   || (framework2 != nullptr && FUnknownPrivate::iidEqual (iid, IPluginFactory2::iid))
                   || (framework3 != nullptr && FUnknownPrivate::iidEqual (iid, IPluginFactory3::iid));
    if (! ours)
    {
        *obj = nullptr;
        return kNoInterface;
    }
    addRef();
    *obj = static_cast<IPluginFactory3*> (this);
    return kResultOk;
}

uint32 PLUGIN_API PluginFactory::addRef() { return ++references; }

uint32 PLUGIN_API PluginFactory::release()
{
    // Taken on each release, since the decrement and the clearing of factoryInstance must look
    // like one step to moduleFactory.
    const std::lock_guard<std::mutex> lock (factoryLock);
    // Kept in a local because the member is gone after delete this.
    const auto left = --references;
    if (left == 0)
    {
        if (factoryInstance == this)
            factoryInstance = nullptr;
        delete this;
    }
    return left;
}

tresult PLUGIN_API PluginFactory::getFactoryInfo (PFactoryInfo* info) { return framework->getFactoryInfo (info); }
int32 PLUGIN_API PluginFactory::countClasses() { return framework->countClasses(); }
tresult PLUGIN_API PluginFactory::getClassInfo (int32 index, PClassInfo* info) { return framework->getClassInfo (index, info); }

tresult PLUGIN_API PluginFactory::getClassInfo2 (int32 index, PClassInfo2* info)
{
    return framework2 != nullptr ? framework2->getClassInfo2 (index, info) : kNotImplemented;
}

tresult PLUGIN_API PluginFactory::getClassInfoUnicode (int32 index, PClassInfoW* info)
{
    return framework3 != nullptr ? framework3->getClassInfoUnicode (index, info) : kNotImplemented;
}

tresult PLUGIN_API PluginFactory::setHostContext (FUnknown* context)
{
    return framework3 != nullptr ? framework3->setHostContext (context) : kNotImplemented;
}

tresult PLUGIN_API PluginFactory::createInstance (FIDString cid, FIDString iid, void** obj)
{
    const auto result = framework->createInstance (cid, iid, obj);
    if (result != kResultOk || obj == nullptr || *obj == nullptr)
        return result;

    // Only the processor component answers the access query; the controller and the ARA
    // factory are left as the framework made them.
    bool component = false;
    // A class ID that is not listed leaves component false, and the object is returned as made.
    for (int32 i = 0; i < framework->countClasses(); ++i)
    {
        PClassInfo info {};
        if (framework->getClassInfo (i, &info) == kResultOk && std::memcmp (info.cid, cid, sizeof (TUID)) == 0)
            component = std::strcmp (info.category, kVstAudioEffectClass) == 0;
    }
    if (! component)
        return result;

    auto* unknown = static_cast<FUnknown*> (*obj);
    attachAdapter (*unknown);

    // A host that asked for the audio processor itself gets the adapter.
    if (FUnknownPrivate::iidEqual (iid, Vst::IAudioProcessor::iid))
    {
        void* adapted = nullptr;
        if (unknown->queryInterface (Vst::IAudioProcessor::iid, &adapted) == kResultOk && adapted != nullptr)
        {
            // Released only once the adapted interface holds its own reference, so the component
            // cannot be destroyed between the two.
            unknown->release();
            *obj = adapted;
        }
    }
    return result;
}

IPluginFactory* moduleFactory (IPluginFactory* (*frameworkEntryPoint)())
{
    const std::lock_guard<std::mutex> lock (factoryLock);
    if (factoryInstance != nullptr)
    {
        // A new instance starts with one reference for its first caller, so only later callers add
        // one.
        factoryInstance->addRef();
        return factoryInstance;
    }

    auto* framework = frameworkEntryPoint();
    // A failure is not remembered: the next call asks the framework again.
    if (framework == nullptr)
        return nullptr;
    factoryInstance = new PluginFactory (framework);
    return factoryInstance;
}

} // namespace crv::vst3

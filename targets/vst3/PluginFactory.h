#pragma once

#include <pluginterfaces/base/ipluginbase.h>

#include <atomic>

namespace crv::vst3
{

/** The module's factory as hosts see it: the framework's, except that each processor component
    it makes answers IAudioProcessor with a HostBusAdapter. Every other call is the framework's. */
class PluginFactory : public Steinberg::IPluginFactory3
{
public:
    /** Takes over the reference the framework's entry point returned. */
    explicit PluginFactory (Steinberg::IPluginFactory* framework);
    virtual ~PluginFactory();

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    Steinberg::tresult PLUGIN_API getFactoryInfo (Steinberg::PFactoryInfo* info) override;
    Steinberg::int32 PLUGIN_API countClasses() override;
    Steinberg::tresult PLUGIN_API getClassInfo (Steinberg::int32 index, Steinberg::PClassInfo* info) override;
    Steinberg::tresult PLUGIN_API createInstance (Steinberg::FIDString cid, Steinberg::FIDString iid, void** obj) override;
    Steinberg::tresult PLUGIN_API getClassInfo2 (Steinberg::int32 index, Steinberg::PClassInfo2* info) override;
    Steinberg::tresult PLUGIN_API getClassInfoUnicode (Steinberg::int32 index, Steinberg::PClassInfoW* info) override;
    Steinberg::tresult PLUGIN_API setHostContext (Steinberg::FUnknown* context) override;

private:
    Steinberg::IPluginFactory* framework;
    Steinberg::IPluginFactory2* framework2 = nullptr;
    Steinberg::IPluginFactory3* framework3 = nullptr;
    std::atomic<Steinberg::uint32> references { 1 };
};

/** The factory the module hands to hosts; one per process, made on first use. */
Steinberg::IPluginFactory* moduleFactory (Steinberg::IPluginFactory* (*frameworkEntryPoint)());

} // namespace crv::vst3

/*
 * Checks what the built plug-in module tells a host, from two sides. The description and bus tests
 * go through `PluginHost`, while the factory test loads the binary itself and calls its exported
 * functions by way of `ModuleFactory`. That type enters the module, fetches the factory and undoes
 * both on destruction, so it must outlive any interface obtained from it. On Linux a last test
 * runs `nm` and `ldd` on the binary to inspect its exported symbols and library dependencies.
 */
#include "PluginHost.h"

#include <gtest/gtest.h>
#include <pluginterfaces/base/ipluginbase.h>

#include <string>

using crv::test::PluginHost;

namespace
{

/** The module's own factory, read as a host's scanner reads it: the maker's name, web address and
    e-mail, and every class's vendor and version. */
struct ModuleFactory
{
    // Each step depends on the one before: load the library, enter the module, then ask for the
    // factory. A failure anywhere leaves `factory` null, which the test asserts on.
    ModuleFactory()
    {
        if (! library.open (PluginHost::moduleBinary().getFullPathName()))
            return;
       #if JUCE_WINDOWS
        auto enter = reinterpret_cast<bool (*)()> (library.getFunction ("InitDll"));
        entered = enter != nullptr && enter();
       #else
        auto enter = reinterpret_cast<bool (*) (void*)> (library.getFunction ("ModuleEntry"));
        // True only if the entry point exists and reports success. The destructor relies on this
        // to call the exit function only after a successful entry.
        entered = enter != nullptr && enter (library.getNativeHandle());
       #endif
        auto get = reinterpret_cast<Steinberg::IPluginFactory* (PLUGIN_API*)()> (library.getFunction ("GetPluginFactory"));
        if (entered && get != nullptr)
            factory = get();
    }

    ~ModuleFactory()
    {
        // The factory's code lives in the module, so it is released before the exit function runs.
        // The library itself is unloaded after this body, when the `library` member is destroyed.
        if (factory != nullptr)
            factory->release();
        if (! entered)
            return;
       #if JUCE_WINDOWS
        if (auto leave = reinterpret_cast<bool (*)()> (library.getFunction ("ExitDll")))
            leave();
       #else
        if (auto leave = reinterpret_cast<bool (*)()> (library.getFunction ("ModuleExit")))
            leave();
       #endif
    }

    juce::DynamicLibrary library;
    bool entered = false;
    Steinberg::IPluginFactory* factory = nullptr;
};

} // namespace

TEST (PluginModule, ReportsItsIdentity)
{
    const auto& d = PluginHost::description();
    EXPECT_EQ (d.name, "Corvane");
    EXPECT_EQ (d.manufacturerName, "Quillmoor");
    EXPECT_EQ (d.version, CORVANE_VERSION);
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_FALSE (d.isInstrument);
    // Searched for as parts of the category text, so their order and separator do not matter.
    EXPECT_TRUE (d.category.contains ("Fx")) << d.category;
    EXPECT_TRUE (d.category.contains ("Tools")) << d.category;
}

TEST (PluginModule, FactoryNamesItsMakerWebsiteAndEmail)
{
    ModuleFactory module;
    ASSERT_NE (module.factory, nullptr) << PluginHost::moduleBinary().getFullPathName();

    Steinberg::PFactoryInfo info {};
    ASSERT_EQ (module.factory->getFactoryInfo (&info), Steinberg::kResultOk);
    EXPECT_STREQ (info.vendor, "Quillmoor");
    EXPECT_STREQ (info.url, CORVANE_COMPANY_WEBSITE);
    EXPECT_STREQ (info.email, CORVANE_COMPANY_EMAIL);
    EXPECT_NE (std::string (info.email).find ('@'), std::string::npos) << "hosts show it as the maker's address";
    // The comparison with the macro would also hold if both were blank, so the address is checked
    // for content separately.
    EXPECT_NE (std::string (info.url), "");

    // The second factory interface supplies vendor and version per class. The query adds a
    // reference, released after the loop.
    Steinberg::IPluginFactory2* factory2 = nullptr;
    ASSERT_EQ (module.factory->queryInterface (Steinberg::IPluginFactory2::iid, (void**) &factory2), Steinberg::kResultOk);
    const auto classes = factory2->countClasses();
    // A VST3 plug-in with a separate edit controller registers at least two classes, processor and
    // controller. Both must carry the same identity.
    EXPECT_GE (classes, 2);
    for (Steinberg::int32 i = 0; i < classes; ++i)
    {
        Steinberg::PClassInfo2 c {};
        ASSERT_EQ (factory2->getClassInfo2 (i, &c), Steinberg::kResultOk);
        EXPECT_STREQ (c.name, "Corvane") << c.category;
        EXPECT_STREQ (c.vendor, "Quillmoor") << c.category;
        EXPECT_STREQ (c.version, CORVANE_VERSION) << c.category;
    }
    factory2->release();
}

TEST (PluginModule, DeclaresTargetReferenceAndOutputBuses)
{
    auto plugin = PluginHost::createInstance();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), "Corvane");
    // Asserted rather than expected, because the bus pointers fetched below are dereferenced
    // without a check.
    ASSERT_EQ (plugin->getBusCount (true), 2);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Target");
    EXPECT_EQ (plugin->getBus (true, 1)->getName(), "Reference");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_TRUE (plugin->getBus (true, 0)->isEnabled());
    EXPECT_FALSE (plugin->getBus (true, 1)->isEnabled());   // the sidechain is off by default
    // Counts the main bus alone, so the reference bus does not add to the two channels.
    EXPECT_EQ (plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);
    EXPECT_EQ (plugin->getLatencySamples(), 0);
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (plugin->acceptsMidi());
}

#if JUCE_LINUX
TEST (PluginModule, ExportsOnlyItsEntryPointsAndCarriesLua)
{
    // The interpreter is compiled in with hidden symbols: nothing of it may be exported (it would
    // clash with a host's own Lua), and the module must not need a Lua library at run time.
    const auto binary = PluginHost::moduleBinary();
    ASSERT_TRUE (binary.existsAsFile()) << binary.getFullPathName();

    juce::ChildProcess nm;
    // Lists only dynamic symbols the module defines; symbols it merely imports do not appear.
    ASSERT_TRUE (nm.start (juce::StringArray { "nm", "-D", "--defined-only", binary.getFullPathName() }));
    const auto exported = nm.readAllProcessOutput();

    // The leading space matches the gap `nm` prints before a name, so a longer symbol that merely
    // ends in one of these does not count.
    for (auto* entry : { " GetPluginFactory", " ModuleEntry", " ModuleExit" })
        EXPECT_TRUE (exported.contains (entry)) << entry;
    EXPECT_FALSE (exported.contains ("lua_")) << "Lua symbols are exported";
    // Needs its own check, since the text "luaL_" does not contain "lua_".
    EXPECT_FALSE (exported.contains ("luaL_"));

    juce::ChildProcess ldd;
    ASSERT_TRUE (ldd.start (juce::StringArray { "ldd", binary.getFullPathName() }));
    const auto libraries = ldd.readAllProcessOutput();
    EXPECT_FALSE (libraries.contains ("liblua")) << libraries;
    // `ldd` prints this for a dependency it cannot resolve, which would keep the module from
    // loading.
    EXPECT_FALSE (libraries.contains ("not found")) << libraries;
}
#endif

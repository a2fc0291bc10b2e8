// The module's VST3 entry point. The framework's VST3 client is compiled here with its own entry
// point renamed and unexported, and the exported one hands hosts the framework's factory behind
// ours (PluginFactory), so that every block reaches the framework fitted to its bus arrangement.
#include <pluginterfaces/base/fplatform.h>

#undef SMTG_EXPORT_SYMBOL
#define SMTG_EXPORT_SYMBOL
#define GetPluginFactory crvFrameworkPluginFactory
#include <juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp>
#undef GetPluginFactory

#include "PluginFactory.h"

#if defined (_WIN32)
 #define CRV_MODULE_EXPORT __declspec (dllexport)
#else
 #define CRV_MODULE_EXPORT __attribute__ ((visibility ("default")))
#endif

extern "C" CRV_MODULE_EXPORT Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    return crv::vst3::moduleFactory (&crvFrameworkPluginFactory);
}

# The built Windows Corvane.vst3 in the framework's VST3 hosting, under wine: identity, buses, the
# layouts it accepts and a state that replays. (The Linux-only module checks stay in the Linux
# build; scripts/windows-tests.sh checks the Windows module's exports.)
add_library(corvane_plugin_host STATIC support/PluginHost.cpp)
target_link_libraries(corvane_plugin_host PUBLIC corvane_juce_gui GTest::gtest)
target_include_directories(corvane_plugin_host PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
# The framework's Windows VST3 hosting (7.0.5) loads the module file inside the bundle, not the bundle.
target_compile_definitions(corvane_plugin_host PRIVATE
    CORVANE_VST3_BUNDLE="${CORVANE_HOST_ROOT}$<GENEX_EVAL:$<TARGET_PROPERTY:Corvane_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>/Contents/x86_64-win/Corvane.vst3")
add_dependencies(corvane_plugin_host Corvane_VST3)

add_executable(corvane_plugin_tests plugin/PluginModuleTest.cpp plugin/PluginStateReplayTest.cpp)
target_link_libraries(corvane_plugin_tests PRIVATE corvane_test_support corvane_plugin_host corvane_gui_test_main
                      corvane_session corvane_editor)
target_compile_options(corvane_plugin_tests PRIVATE -Wall -Wextra)

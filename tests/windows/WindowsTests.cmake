# The built Windows Corvane.vst3 in the framework's VST3 hosting, under wine: identity, buses, the
# layouts it accepts and a state that replays. (The Linux-only module checks stay in the Linux
# build; scripts/windows-tests.sh checks the Windows module's exports.)
add_executable(corvane_plugin_tests plugin/PluginModuleTest.cpp plugin/PluginStateReplayTest.cpp)
target_link_libraries(corvane_plugin_tests PRIVATE corvane_test_support corvane_plugin_host corvane_gui_test_main
                      corvane_session corvane_editor)
target_compile_options(corvane_plugin_tests PRIVATE -Wall -Wextra)
target_compile_definitions(corvane_plugin_tests PRIVATE CORVANE_VERSION="${PROJECT_VERSION}"
    CORVANE_COMPANY_WEBSITE="${CORVANE_COMPANY_WEBSITE}" CORVANE_COMPANY_EMAIL="${CORVANE_COMPANY_EMAIL}")

# Pictures of the window drawn by the Windows build (its own font and graphics code), written by
# scripts/windows-tests.sh to build-win/screenshots.
add_executable(corvane_editor_screenshots editor/EditorScreenshots.cpp support/RegisteredEditor.cpp support/X11ErrorGuard.cpp)
target_include_directories(corvane_editor_screenshots PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support ${CMAKE_CURRENT_SOURCE_DIR}/editor)
target_link_libraries(corvane_editor_screenshots PRIVATE corvane_test_support corvane_session corvane_editor)
target_compile_options(corvane_editor_screenshots PRIVATE -Wall -Wextra)

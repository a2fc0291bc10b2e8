# The JUCE modules are compiled once, into two static libraries that every target links:
# corvane_juce_core (no GUI: what the analysis engine and the command-line tools need) and
# corvane_juce_gui (graphics, GUI and the plug-in/hosting classes). Their definitions are PUBLIC
# and fixed, so every consumer sees the same configuration and nothing recompiles JUCE.

find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVANE_FLAC REQUIRED IMPORTED_TARGET flac)

set(CORVANE_JUCE_DEFINITIONS
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_FLAC=1
    JUCE_INCLUDE_FLAC_CODE=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_MP3AUDIOFORMAT=0
    JUCE_PLUGINHOST_VST3=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    $<IF:$<CONFIG:Debug>,DEBUG=1,NDEBUG=1>
    $<IF:$<CONFIG:Debug>,_DEBUG=1,_NDEBUG=1>)

function(corvane_add_juce_library name)
    cmake_parse_arguments(ARG "" "" "MODULES;DEPENDS" ${ARGN})
    add_library(${name} STATIC)
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        VISIBILITY_INLINES_HIDDEN ON
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden)
    get_target_property(module_path juce::juce_core INTERFACE_JUCE_MODULE_PATH)
    # The module sources are added directly: linking JUCE's module targets would also pull in
    # the sources of every module they depend on, compiling those a second time.
    foreach(module IN LISTS ARG_MODULES)
        file(GLOB unit_sources "${module_path}/${module}/${module}*.cpp")
        target_sources(${name} PRIVATE ${unit_sources})
        target_compile_definitions(${name} PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()
    target_link_libraries(${name} PRIVATE juce::juce_recommended_config_flags)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
    target_compile_definitions(${name} PUBLIC ${CORVANE_JUCE_DEFINITIONS})
    target_include_directories(${name} PUBLIC "${module_path}")
    target_compile_features(${name} PUBLIC cxx_std_17)
    # JUCE's ListenerList triggers a flood of false dangling-pointer warnings with GCC 12.
    target_compile_options(${name} PRIVATE -w)
endfunction()

# Debian's JUCE uses the system's zlib, libpng and libjpeg instead of bundled copies.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(CORVANE_FREETYPE REQUIRED IMPORTED_TARGET freetype2)

corvane_add_juce_library(corvane_juce_core
    MODULES juce_core juce_data_structures juce_events juce_audio_basics juce_audio_formats
    DEPENDS PkgConfig::CORVANE_FLAC ${ZLIB_LIBRARIES} Threads::Threads ${CMAKE_DL_LIBS} rt)

corvane_add_juce_library(corvane_juce_gui
    MODULES juce_graphics juce_gui_basics juce_gui_extra juce_audio_processors
    DEPENDS corvane_juce_core PkgConfig::CORVANE_FREETYPE ${PNG_LIBRARIES} ${JPEG_LIBRARIES} juce_vst3_headers)

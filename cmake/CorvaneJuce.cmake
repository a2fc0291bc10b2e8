# The JUCE modules are compiled once, into three static libraries that every target links:
# corvane_juce_core (no GUI: what the analysis engine and the command-line tools need),
# corvane_juce_graphics (drawing into images, for the graph panel and corvane-align --plots) and
# corvane_juce_gui (GUI and the plug-in/hosting classes). Their definitions are PUBLIC and fixed,
# so every consumer sees the same configuration and nothing recompiles JUCE; a build of the
# aligner alone (the sanitizer builds) compiles no GUI module.

if(WIN32)
    # The Windows build links static libraries built from Debian's sources
    # (scripts/build-windows-deps.sh); the framework's MinGW code names no libraries of its own.
    find_path(CORVANE_FLAC_INCLUDE_DIR FLAC/stream_decoder.h REQUIRED)
    find_library(CORVANE_FLAC_LIBRARY NAMES libFLAC.a FLAC REQUIRED)
    add_library(corvane_flac INTERFACE)
    target_include_directories(corvane_flac SYSTEM INTERFACE "${CORVANE_FLAC_INCLUDE_DIR}")
    target_link_libraries(corvane_flac INTERFACE "${CORVANE_FLAC_LIBRARY}")
    target_compile_definitions(corvane_flac INTERFACE FLAC__NO_DLL)
    set(corvane_flac_target corvane_flac)
    set(corvane_core_system_libraries uuid wsock32 wininet version ole32 ws2_32 oleaut32 imm32
        comdlg32 shlwapi rpcrt4 winmm dbghelp advapi32 user32 kernel32)
    set(corvane_gui_system_libraries dxgi d2d1 dwrite comctl32 vfw32 gdi32 shell32 imm32 ole32 uuid)
else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(CORVANE_FLAC REQUIRED IMPORTED_TARGET flac)
    set(corvane_flac_target PkgConfig::CORVANE_FLAC)
    set(corvane_core_system_libraries ${CMAKE_DL_LIBS} rt)
    pkg_check_modules(CORVANE_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
    set(corvane_gui_system_libraries PkgConfig::CORVANE_FREETYPE)
endif()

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

corvane_add_juce_library(corvane_juce_core
    MODULES juce_core juce_data_structures juce_events juce_audio_basics juce_audio_formats
    DEPENDS ${corvane_flac_target} ${ZLIB_LIBRARIES} Threads::Threads ${corvane_core_system_libraries})

corvane_add_juce_library(corvane_juce_graphics
    MODULES juce_graphics
    DEPENDS corvane_juce_core ${PNG_LIBRARIES} ${JPEG_LIBRARIES} ${corvane_gui_system_libraries})

corvane_add_juce_library(corvane_juce_gui
    MODULES juce_gui_basics juce_gui_extra juce_audio_processors
    DEPENDS corvane_juce_graphics juce_vst3_headers)

# With the ARA SDK, the plug-in is an ARA effect. The ARA definitions are PUBLIC on the GUI library
# (which holds juce_audio_processors, the framework's ARA plug-in and host classes), so the plug-in,
# the session code and the tests all see one configuration. The core library stays as it is: the
# framework's ARA audio readers, the only ARA code of juce_audio_formats, are compiled here
# instead, so the command-line tools keep linking the core library alone.
if(CORVANE_ARA_SDK_PATH)
    juce_set_ara_sdk_path("${CORVANE_ARA_SDK_PATH}")
    target_link_libraries(corvane_juce_gui PUBLIC juce_ara_sdk)
    # The framework's ARA factory template reads the plug-in's identity from JucePlugin_* macros in
    # every file that includes its header, so they are defined here with the values that
    # juce_add_plugin gives the plug-in (targets/vst3), and the two must stay equal.
    target_compile_definitions(corvane_juce_gui PUBLIC
        JucePlugin_Enable_ARA=1
        JUCE_PLUGINHOST_ARA=1
        JucePlugin_Name="Corvane"
        JucePlugin_Manufacturer="Quillmoor"
        JucePlugin_ManufacturerWebsite="${CORVANE_COMPANY_WEBSITE}"
        JucePlugin_VersionString="${PROJECT_VERSION}"
        JucePlugin_ARAFactoryID="${CORVANE_ARA_FACTORY_ID}"
        JucePlugin_ARADocumentArchiveID="${CORVANE_ARA_ARCHIVE_ID}"
        JucePlugin_ARACompatibleArchiveIDs=""
        JucePlugin_ARAContentTypes=0
        JucePlugin_ARATransformationFlags=0)
    target_sources(corvane_juce_gui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CorvaneJuceAraReaders.cpp)

    # The ARA library's plug-in side. The plug-in compiles it in its own ARA wrapper; every other
    # program that links the GUI library (tests, benchmarks) takes it from here. The plug-in's
    # own copy resolves every symbol first, so nothing of this archive is linked into it.
    add_library(corvane_ara_plugin_library STATIC ${CMAKE_CURRENT_LIST_DIR}/CorvaneAraPlugInLibrary.cpp)
    set_target_properties(corvane_ara_plugin_library PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        VISIBILITY_INLINES_HIDDEN ON
        CXX_VISIBILITY_PRESET hidden)
    target_link_libraries(corvane_ara_plugin_library PRIVATE juce::juce_recommended_config_flags corvane_juce_gui)
    target_compile_options(corvane_ara_plugin_library PRIVATE -w)
    target_link_libraries(corvane_juce_gui INTERFACE corvane_ara_plugin_library)
endif()

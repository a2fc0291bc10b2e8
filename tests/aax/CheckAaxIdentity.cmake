# Checks the AAX module's configuration as the framework generates it from targets/aax, without
# the AAX SDK: the probe project is configured and its plug-in definitions are compared with the
# values an AAX host must see.
#   cmake -DCORVANE_SOURCE=<source> -DWORK=<folder> -P CheckAaxIdentity.cmake
file(REMOVE_RECURSE "${WORK}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CORVANE_SOURCE}/tests/aax/probe -B ${WORK} -DCORVANE_SOURCE=${CORVANE_SOURCE}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "The AAX identity probe did not configure:\n${output}")
endif()

file(STRINGS "${WORK}/definitions.txt" definitions)

# name, then the value the framework must define it as
set(expected
    "JucePlugin_AAXIdentifier" "com.quillmoor.corvane.aax"
    "JucePlugin_Manufacturer" "\"Quillmoor\""
    "JucePlugin_Desc" "\"Dialogue microphone alignment\""
    "JucePlugin_Name" "\"Corvane\""
    "JucePlugin_VersionCode" "0x20000"
    "JucePlugin_AAXCategory" "8192"
    "JucePlugin_ManufacturerCode" "0x516c6d72"
    "JucePlugin_PluginCode" "0x43725632"
    "JucePlugin_AAXManufacturerCode" "JucePlugin_ManufacturerCode"
    "JucePlugin_AAXProductId" "JucePlugin_PluginCode"
    "JucePlugin_WantsMidiInput" "0"
    "JucePlugin_ProducesMidiOutput" "0"
    "JucePlugin_IsMidiEffect" "0"
    "JucePlugin_IsSynth" "0")
list(LENGTH expected count)
math(EXPR checked "${count} / 2")

set(failures "")
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET expected ${i} name)
    list(GET expected ${j} value)
    set(found "")
    foreach(definition IN LISTS definitions)
        if(definition MATCHES "^${name}=(.*)$")
            set(found "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    if(NOT found STREQUAL value)
        string(APPEND failures "  ${name}: expected ${value}, generated '${found}'\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "The AAX module's configuration is wrong:\n${failures}")
endif()
message(STATUS "AAX identity: all ${checked} values as required")

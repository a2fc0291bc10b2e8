# Lua 5.4 is compiled into every binary from Debian's sources (fetched by
# scripts/fetch-lua-source.sh) with hidden symbols, so the plug-in is self-contained and
# exports nothing of Lua.
set(CORVANE_LUA_SOURCE_DIR "${Corvane_SOURCE_DIR}/.deps/lua5.4" CACHE PATH "Lua 5.4 source tree")
if(NOT EXISTS "${CORVANE_LUA_SOURCE_DIR}/src/lapi.c")
    message(FATAL_ERROR "Lua sources not found in ${CORVANE_LUA_SOURCE_DIR}. "
                        "Run scripts/install-deps.sh (or scripts/fetch-lua-source.sh) first.")
endif()

file(GLOB corvane_lua_sources "${CORVANE_LUA_SOURCE_DIR}/src/*.c")
list(FILTER corvane_lua_sources EXCLUDE REGEX "/(lua|luac|onelua)\\.c$")
# Compiled as C++ so that interpreter errors unwind native frames as exceptions: the services'
# C++ locals are destroyed properly instead of being skipped by longjmp.
set_source_files_properties(${corvane_lua_sources} PROPERTIES LANGUAGE CXX)
add_library(corvane_lua STATIC ${corvane_lua_sources})
set_target_properties(corvane_lua PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(corvane_lua SYSTEM PUBLIC "${CORVANE_LUA_SOURCE_DIR}/src")
if(NOT WIN32)
    target_compile_definitions(corvane_lua PUBLIC LUA_USE_LINUX)
    target_link_libraries(corvane_lua PUBLIC m ${CMAKE_DL_LIBS})
endif()
target_compile_options(corvane_lua PRIVATE -w)

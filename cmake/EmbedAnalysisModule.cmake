# Run with cmake -P: writes OUTPUT, a C++ source that returns the Lua files in PIECES (a ;-list,
# in order) joined into one text. Each piece is kept as a raw string literal.
set(body "")
foreach(piece IN LISTS PIECES)
    file(READ "${piece}" text)
    string(FIND "${text}" ")CRVLUA\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${piece} contains the raw-string delimiter")
    endif()
    get_filename_component(name "${piece}" NAME)
    string(APPEND body "        // ${name}\n        R\"CRVLUA(${text})CRVLUA\",\n")
endforeach()

set(content "// Generated from source/analysis/script; edit the Lua files, not this.
#include \"AnalysisModuleSource.h\"

namespace crv
{

const std::string& analysisModuleSource()
{
    static const std::string text = []
    {
        const char* const pieces[] = {
${body}        };
        std::string joined;
        for (const char* piece : pieces)
            joined.append (piece).append (\"\\n\");
        return joined;
    }();
    return text;
}

} // namespace crv
")

if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    if(previous STREQUAL content)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${content}")

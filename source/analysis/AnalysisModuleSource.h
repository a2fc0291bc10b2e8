#pragma once

#include <string>

namespace crv
{

/** The analysis module's Lua text, joined once from its pieces under script/. */
const std::string& analysisModuleSource();

} // namespace crv

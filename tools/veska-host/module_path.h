// Where veska-host looks for the VeskaService module first.
#pragma once

#include <string>

// package.cpath entries for the module next to the host executable, each
// followed by ';', to be put before Lua's default path.
std::string ModuleSearchPath();

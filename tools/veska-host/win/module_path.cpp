#include "module_path.h"

#include <windows.h>

namespace {

// The executable's folder in the ANSI code page, as Lua's loader expects.
std::string ExecutableDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return ".";
    std::string full(path, length);
    const size_t slash = full.find_last_of("\\/");
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

}  // namespace

// VeskaService.dll lives beside veska-host.exe, as every DLL does on Windows.
std::string ModuleSearchPath() { return ExecutableDirectory() + "\\?.dll;"; }

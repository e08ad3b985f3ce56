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

// The build tree keeps VeskaService.dll beside veska-host.exe, an install in
// ..\lib\lua\5.3, where stock Lua looks for it too.
std::string ModuleSearchPath() {
    const std::string bin = ExecutableDirectory();
    return bin + "\\?.dll;" + bin + "\\..\\lib\\lua\\5.3\\?.dll;";
}

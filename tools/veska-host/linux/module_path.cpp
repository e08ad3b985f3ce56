#include "module_path.h"

#include <unistd.h>

#include <climits>

namespace {

std::string ExecutableDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string full(path, static_cast<size_t>(length));
    const size_t slash = full.rfind('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

}  // namespace

// The build tree keeps the module in ../lib, an install in ../lib/lua/5.3.
std::string ModuleSearchPath() {
    const std::string bin = ExecutableDirectory();
    return bin + "/../lib/?.so;" + bin + "/../lib/lua/5.3/?.so;";
}

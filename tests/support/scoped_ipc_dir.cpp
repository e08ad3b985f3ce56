/*
 * Creates a temporary directory and names it in KESP_IPC_DIR; the destructor undoes both and
 * ignores removal errors.
 */
#include "scoped_ipc_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

ScopedIpcDir::ScopedIpcDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veska-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    setenv("KESP_IPC_DIR", path_.c_str(), 1);
}

ScopedIpcDir::~ScopedIpcDir() {
    unsetenv("KESP_IPC_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

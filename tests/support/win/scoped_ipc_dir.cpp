/*
 * Makes a uniquely named temporary folder and publishes its path in KESP_IPC_DIR while the object
 * lives.
 */
#include "scoped_ipc_dir.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// On Windows KESP_IPC_DIR names a private set of pipe names; the folder
// itself holds the test's files.
ScopedIpcDir::ScopedIpcDir() {
    static std::atomic<unsigned> counter{0};
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "veska-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount64()) + "-" + std::to_string(counter++);
        std::error_code error;
        // A name already taken gives false without an error, so it leads to another attempt just
        // as a failure does, with the next counter value.
        if (std::filesystem::create_directory(base / name, error)) {
            path_ = (base / name).string();
            break;
        }
    }
    if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
    _putenv_s("KESP_IPC_DIR", path_.c_str());
}

ScopedIpcDir::~ScopedIpcDir() {
    _putenv_s("KESP_IPC_DIR", "");
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

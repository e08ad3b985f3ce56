// A private channel directory for one test process: KESP_IPC_DIR points at a
// fresh temporary directory while the object lives, so tests running in
// parallel never meet each other's channels.
#pragma once

#include <string>

class ScopedIpcDir {
public:
    ScopedIpcDir();
    ~ScopedIpcDir();
    ScopedIpcDir(const ScopedIpcDir&) = delete;
    ScopedIpcDir& operator=(const ScopedIpcDir&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

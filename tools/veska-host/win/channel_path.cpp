#include "channel_path.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

// On Windows a channel is a named pipe, named by the channel library's rule:
// \\.\pipe\kesp-ipc-<user>-<number>, with KESP_IPC_DIR (its \ / : replaced
// by _) before the number when set and not empty.
std::string ChannelSocketPath(uint32_t number) {
    char user[257];
    DWORD size = sizeof user;
    std::string name = GetUserNameA(user, &size) && size > 0 ? std::string(user, size - 1) : "unknown";
    std::string path = "\\\\.\\pipe\\kesp-ipc-" + name + "-";
    const char* scope = std::getenv("KESP_IPC_DIR");
    if (scope != nullptr && *scope != '\0') {
        std::string part = scope;
        std::replace_if(part.begin(), part.end(), [](char c) { return c == '\\' || c == '/' || c == ':'; }, '_');
        path += part + "-";
    }
    return path + std::to_string(number);
}

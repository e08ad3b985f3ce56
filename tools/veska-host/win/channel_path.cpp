#include "channel_path.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// The SID of the user this process runs as, as text; "unknown" if unread.
std::string UserSid() {
    std::string text = "unknown";
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return text;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    char* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

}  // namespace

// On Windows a channel is a named pipe, named by the channel library's rule:
// \\.\pipe\kesp-ipc-<user's SID>-<number>, with KESP_IPC_DIR (its \ / :
// replaced by _) before the number when set and not empty.
std::string ChannelSocketPath(uint32_t number) {
    std::string path = "\\\\.\\pipe\\kesp-ipc-" + UserSid() + "-";
    const char* scope = std::getenv("KESP_IPC_DIR");
    if (scope != nullptr && *scope != '\0') {
        std::string part = scope;
        std::replace_if(part.begin(), part.end(), [](char c) { return c == '\\' || c == '/' || c == ':'; }, '_');
        path += part + "-";
    }
    return path + std::to_string(number);
}

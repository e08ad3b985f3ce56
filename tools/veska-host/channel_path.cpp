/*
 * Builds the path from the environment anew on each call, without touching the file system: with
 * KESP_IPC_DIR set to "/run/x/", channel 3 gives "/run/x/channel-3.sock".
 */
#include "channel_path.h"

#include <unistd.h>

#include <cstdlib>

std::string ChannelSocketPath(uint32_t number) {
    const char* own = std::getenv("KESP_IPC_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string directory;
    if (own != nullptr && *own != '\0')
        directory = own;
    else if (runtime != nullptr && *runtime != '\0')
        directory = std::string(runtime) + "/kesp-ipc";
    else
        directory = "/tmp/kesp-ipc-" + std::to_string(geteuid());
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory + "/channel-" + std::to_string(number) + ".sock";
}

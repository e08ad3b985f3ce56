// Where a kespIPC channel's socket lives, by the channel library's rules
// (docs/wire-format.md, "The socket"), for veska-host to show. The library
// does not hand the path out, so the host derives it the same way.
#pragma once

#include <cstdint>
#include <string>

// <directory>/channel-<number>.sock, the directory being $KESP_IPC_DIR when
// set and not empty, else $XDG_RUNTIME_DIR/kesp-ipc when that is set and not
// empty, else /tmp/kesp-ipc-<effective uid>, without trailing slashes.
// Reads the environment; any thread that does not change it meanwhile.
std::string ChannelSocketPath(uint32_t number);

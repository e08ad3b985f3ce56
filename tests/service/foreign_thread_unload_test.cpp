// The real module, loaded with require and unloaded by lua_close on a thread
// other than the one that runs its window: the window cannot be destroyed
// there, so the module must stay valid for it, and a later load, even from
// another mapping of the module, must get a working service of its own.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "channel_peer.h"
#include "lua_chunk.h"
#include "message_pump.h"
#include "scoped_ipc_dir.h"

namespace {

namespace fs = std::filesystem;

// A Lua state that finds the module in directory and records handler calls.
lua_State* HostIn(const fs::path& directory) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    RunChunk(L, "package.cpath = '" + directory.string() + "/?.so' require 'VeskaService' "
                "calls = 0 function VeskaService.H(body) calls = calls + body.n end");
    return L;
}

// The address range that the file at path is mapped at, or an empty range.
struct Range {
    uintptr_t begin = 0, end = 0;
};
Range MappingOf(const fs::path& path) {
    Range range;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (!line.ends_with(" " + path.string())) continue;
        uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream(line) >> std::hex >> begin >> dash >> end;
        if (range.begin == 0 || begin < range.begin) range.begin = begin;
        if (end > range.end) range.end = end;
    }
    return range;
}

// Keeps a range that nothing maps busy, so that the next module loaded goes
// elsewhere; a range still in use stays as it is.
class Reservation {
public:
    explicit Reservation(Range range) : size_(range.end - range.begin) {
        void* at = mmap(reinterpret_cast<void*>(range.begin), size_, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (at != MAP_FAILED && at == reinterpret_cast<void*>(range.begin)) address_ = at;
        else if (at != MAP_FAILED) munmap(at, size_);
    }
    ~Reservation() {
        if (address_ != nullptr) munmap(address_, size_);
    }

private:
    size_t size_;
    void* address_ = nullptr;
};

std::string Note(int n) { return R"({"head": "zindle://notify/H", "body": {"n": )" + std::to_string(n) + "}}"; }

TEST(ForeignThreadUnload, AReloadFromAnotherMappingAfterAForeignCloseGetsItsNotifications) {
    ScopedIpcDir ipcDir;
    const fs::path module(VESKA_MODULE_PATH);
    lua_State* first = HostIn(module.parent_path());
    {
        ChannelPeer peer;
        ASSERT_TRUE(peer.Send(Note(1)));
        ASSERT_TRUE(PumpUntil([&] { return EvalChunk(first, "calls") == "1"; }));
    }
    // The last state closes elsewhere: the listener stops, the window stays.
    const Range firstMapping = MappingOf(module);
    ASSERT_NE(firstMapping.begin, 0u);
    std::thread([first] { lua_close(first); }).join();
    const Reservation keepAddressesBusy(firstMapping);

    // A copy of the file is a second mapping with code and statics of its own.
    const fs::path copyDir = fs::path(ipcDir.Path()) / "copy";
    fs::create_directory(copyDir);
    fs::copy_file(module, copyDir / "VeskaService.so");
    lua_State* second = HostIn(copyDir);
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    ASSERT_TRUE(peer.Send(Note(2)));
    ASSERT_TRUE(PumpUntil([&] { return EvalChunk(second, "calls") == "2"; }));
    lua_close(second);
    fs::remove_all(copyDir);
}

}  // namespace

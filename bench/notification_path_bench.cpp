// The notification's path from packet text to a Lua handler call, against
// the pipeline a user would build by hand: json-c straight onto the Lua
// stack, with the handler looked up and called directly. Both run in the
// same process, interleaved, and the ratio is printed per payload.
#include <json-c/json.h>
#include <lua.hpp>

#include <kespIPC.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "json_to_lua.h"
#include "stored_lua_state.h"
#include "notification_dispatch.h"

namespace {

// Goes from text to handler call in one pass: parse, find the name in head, push the body, call.
// It leaves the Lua stack as it found it, so it can run any number of times on one state. Text
// that does not parse, or has no head, calls nothing.
void HandBuilt(lua_State* L, const char* text) {
    json_object* root = json_tokener_parse(text);
    json_object* head = nullptr;
    json_object* body = nullptr;
    if (root != nullptr && json_object_object_get_ex(root, "head", &head)) {
        const std::string url = json_object_get_string(head);
        const size_t at = url.find("zindle://notify/");
        if (at != std::string::npos) {
            lua_getglobal(L, "VeskaService");
            lua_getfield(L, -1, url.c_str() + at + 16);
            // The handler gets exactly one argument either way, which the fixed count in lua_pcall
            // relies on.
            if (json_object_object_get_ex(root, "body", &body)) PushJson(L, body); else lua_pushnil(L);
            // A failed call leaves its error message in place of results; popping it keeps
            // VeskaService on top for the next pop.
            if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
            lua_pop(L, 1);
        }
    }
    // head and body are borrowed from root, so this one release frees the whole tree and must come
    // after PushJson.
    json_object_put(root);
}

// The packet points into text instead of copying it, so text must outlive the call.
void Module(std::string& text) {
    SharePacket packet{};
    packet.isText = 1;
    packet.text = text.data();
    packet.length = static_cast<uint32_t>(text.size());
    DispatchPacket(&packet);
}

std::string Payload(int items) {
    std::string body = "{\"id\": 123456, \"user\": {\"name\": \"Ada Lovelace\", \"active\": true, \"score\": 98.5}, \"items\": [";
    for (int i = 0; i < items; ++i) {
        if (i) body += ", ";
        // qty cycles through 1 to 7: item 6 gets 7 and item 7 gets 1 again, with price 7.25.
        body += "{\"sku\": \"SKU-" + std::to_string(i) + "\", \"qty\": " + std::to_string(i % 7 + 1) +
                ", \"price\": " + std::to_string(i) + ".25, \"tags\": [\"a\", \"b\"]}";
    }
    body += "]}";
    return "{\"head\": \"zindle://notify/Order\", \"body\": " + body + "}";
}

// Averages over the whole loop, so the clock is read only twice; iterations must be above zero.
template <typename F>
double NanosPerCall(F&& call, int iterations) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) call();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / iterations;
}

const char kUsage[] =
    "usage: notification_path_bench\n"
    "       notification_path_bench --count module|by-hand small|41k N\n"
    "Prints the time of DispatchPacket against json-c straight into Lua, per\n"
    "payload. With --count it only runs one path N times on the end-to-end\n"
    "benchmark's small or 41 KB notification and prints nothing, for a tool\n"
    "that counts instructions (scripts/bench-instructions.sh).\n";

// The --count mode: one path, n times, on one of the end-to-end documents.
int CountOnly(lua_State* L, const std::string& path, const std::string& document, long n) {
    // An unknown document name becomes an empty string, which the check below turns into the usage
    // text and status 2.
    std::string text = document == "small" ? std::string(bench::kSmallNotification)
                       : document == "41k" ? bench::BigNotification(41 * 1024)
                                           : std::string();
    if (text.empty() || (path != "module" && path != "by-hand") || n < 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Needs main's chunk to have run first, since that creates both VeskaService and the global
    // count.
    luaL_dostring(L, "VeskaService.Count = function(body) count = count + 1 end");
    for (long i = 0; i < n; ++i) {
        if (path == "module")
            Module(text);
        else
            HandBuilt(L, text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool count = argc == 5 && std::string(argv[1]) == "--count";
    if (argc > 1 && !count) {
        const bool help = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // DispatchPacket is given no Lua state, so this one is stored before either mode runs.
    StoreLuaState(L);
    luaL_dostring(L, "count = 0 VeskaService = {Order = function(body) count = count + (body.items and #body.items or 0) end}");
    if (count) {
        const int status = CountOnly(L, argv[2], argv[3], std::atol(argv[4]));
        lua_close(L);
        return status;
    }

    std::printf("%-28s %14s %14s %8s\n", "payload", "module ns/op", "by hand ns/op", "ratio");
    for (const int items : {0, 10, 100, 2000}) {
        std::string text = Payload(items);
        // Small payloads get more calls: 135 bytes at 0 items gives 14814, while 2000 items (about
        // 136 KB) would give 14 and is raised to 20.
        const int iterations = std::max(20, 2000000 / static_cast<int>(text.size()));
        std::vector<double> module, byHand;
        for (int round = 0; round < 7; ++round) {
            module.push_back(NanosPerCall([&] { Module(text); }, iterations));
            byHand.push_back(NanosPerCall([&] { HandBuilt(L, text.c_str()); }, iterations));
            // Collects outside the timed calls, so that one round's garbage is not charged to the
            // next.
            lua_gc(L, LUA_GCCOLLECT, 0);
        }
        std::sort(module.begin(), module.end());
        std::sort(byHand.begin(), byHand.end());
        // With seven rounds this is index 3, the median, which a single disturbed round hardly
        // moves.
        const double m = module[module.size() / 2];
        const double h = byHand[byHand.size() / 2];
        char label[64];
        std::snprintf(label, sizeof label, "%d items (%zu bytes)", items, text.size());
        // A ratio above 1 means the module took longer than the hand-built path.
        std::printf("%-28s %14.0f %14.0f %8.2f\n", label, m, h, m / h);
    }
    lua_close(L);
    return 0;
}

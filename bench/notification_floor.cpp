// notification_floor SCRIPT FILE: the least work that delivers the
// notifications of FILE (one JSON document a line) to the handlers of
// SCRIPT, on one thread and without IPC: json-c parses each line, the head
// is checked, the body goes from the json-c tree straight onto the Lua
// stack, and the handler runs under a protected call. Prints
// "cpu-ns <the thread's CPU time per notification>", then
// "rate <notifications per second>" as its last line.
//
// SCRIPT is the same handler script veska-host runs; require "VeskaService"
// gives it an empty VeskaService table here instead of the module.
#include <json-c/json.h>
#include <lua.hpp>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "json_to_lua.h"

namespace {

constexpr char kPrefix[] = "zindle://notify/";

void Deliver(lua_State* L, json_tokener* tokener, const std::string& line) {
    json_tokener_reset(tokener);
    json_object* root = json_tokener_parse_ex(tokener, line.c_str(), -1);
    json_object* head = nullptr;
    if (root != nullptr && json_object_object_get_ex(root, "head", &head)) {
        const char* url = json_object_get_string(head);
        const char* at = url != nullptr ? std::strstr(url, kPrefix) : nullptr;
        if (at != nullptr && at[sizeof kPrefix - 1] != '\0') {
            lua_getglobal(L, "VeskaService");
            if (lua_getfield(L, -1, at + sizeof kPrefix - 1) == LUA_TFUNCTION) {
                json_object* body = nullptr;
                if (json_object_object_get_ex(root, "body", &body))
                    PushJson(L, body);
                else
                    lua_pushnil(L);
                if (lua_pcall(L, 1, 0, 0) != LUA_OK) lua_pop(L, 1);
                lua_pop(L, 1);
            } else {
                lua_pop(L, 2);
            }
        }
    }
    if (root != nullptr) json_object_put(root);
}

int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(argc == 2 ? stdout : stderr,
                     "usage: notification_floor SCRIPT FILE\n"
                     "Delivers each line of FILE to the handlers of SCRIPT without IPC and\n"
                     "prints its CPU time per notification (\"cpu-ns N\") and \"rate <notifications\n"
                     "per second>\".\n");
        return argc == 2 ? 0 : 2;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(argv[2]);
        for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L, "VeskaService = {} package.preload.VeskaService = function() return true end");
    if (luaL_dofile(L, argv[1]) != LUA_OK) {
        std::fprintf(stderr, "notification_floor: %s\n", lua_tostring(L, -1));
        return 1;
    }
    const std::string expect = "VeskaService.Expect({n = " + std::to_string(lines.size()) + "})";
    luaL_dostring(L, expect.c_str());

    json_tokener* tokener = json_tokener_new();
    const int64_t cpuStart = ThreadCpuNs();
    const int64_t start = bench::NowNs();
    for (const std::string& line : lines) Deliver(L, tokener, line);
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    const int64_t cpu = ThreadCpuNs() - cpuStart;
    json_tokener_free(tokener);
    lua_close(L);
    std::printf("cpu-ns %.1f\n", static_cast<double>(cpu) / static_cast<double>(lines.size()));
    std::printf("rate %.1f\n", static_cast<double>(lines.size()) / seconds);
    return 0;
}

/*
 * Keeps one recording host running per test and runs peers against it. SetUp returns once the host
 * has printed "ready"; a peer is then run to its end, and the wait for its departure line brings
 * its calls into the host's buffered lines, where Calls finds them. That wait also moves the
 * host's line cursor, so the order of waits in a test matters. TearDown stops a host that the test
 * left running.
 */
#include "recording_host.h"

#include <signal.h>

#include <algorithm>

#include <lua.hpp>

namespace e2e {

const std::vector<std::string>& ExtraHandlerNames() {
    static const std::vector<std::string> names = {"a/b?c=1", "Name", "name", "zindle://notify/Name", "", "Grüße"};
    return names;
}

std::string ScriptPath(const std::string& name) { return std::string(E2E_SCRIPT_DIR) + "/" + name; }

std::string ScriptChunkName(const std::string& name) {
    // A chunk that cannot compile, loaded under the script's name as a file
    // is: its message starts with the name Lua shows, then ":1:".
    lua_State* L = luaL_newstate();
    // The leading "@" marks the chunk name as a file name, so Lua shows the path and not quoted
    // source text.
    const std::string chunkName = "@" + ScriptPath(name);
    luaL_loadbuffer(L, "=", 1, chunkName.c_str());
    // The message is copied because lua_close frees Lua's own string.
    const std::string message = lua_tostring(L, -1);
    lua_close(L);
    // The last ":1:" is the one Lua added, so a path such as "/x:1:/s.lua" is still returned
    // whole.
    return message.substr(0, message.rfind(":1:"));
}

::testing::AssertionResult RunToSuccess(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& input) {
    // Standard input is a pipe even for empty input; closing it below gives the peer its end of
    // file. An early return kills a peer still running, through the destructor.
    Process peer(program, args, true);
    if (!peer.Started()) return ::testing::AssertionFailure() << peer.StartError();
    if (!input.empty() && !peer.Write(input)) return ::testing::AssertionFailure() << "cannot write to " << program;
    peer.CloseStdin();
    const auto status = peer.WaitExit(kWaitLimit);
    if (!status) return ::testing::AssertionFailure() << program << " did not end in time\n" << peer.Describe();
    if (!status->exited || status->code != 0)
        return ::testing::AssertionFailure() << program << " ended with " << status->Describe() << "\n"
                                             << peer.Describe();
    return ::testing::AssertionSuccess();
}

void RecordingHostTest::SetUp() {
    std::vector<std::string> args = {ScriptPath("recorder.lua")};
    const auto& extra = ExtraHandlerNames();
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<Process>(E2E_VESKA_HOST, args);
    ASSERT_TRUE(host_->Started()) << host_->StartError();
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // host that is not there.
    ASSERT_TRUE(host_->WaitForLine("ready", kStartLimit)) << host_->Describe();
}

void RecordingHostTest::TearDown() {
    // Signal fails for a host already reaped, so a test that ended the host itself, say with code
    // 3, is not held to code 0 here.
    if (!host_ || !host_->Signal(SIGTERM)) return;
    const auto status = host_->WaitExit(kWaitLimit);
    ASSERT_TRUE(status) << "the host did not end after SIGTERM\n" << host_->Describe();
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host_->Describe();
}

::testing::AssertionResult RecordingHostTest::SendAndSettle(const std::vector<std::string>& args,
                                                            const std::string& input) {
    return RunPeerAndSettle(E2E_KESP_SEND, args, input);
}

::testing::AssertionResult RecordingHostTest::RunPeerAndSettle(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const std::string& input) {
    auto sent = RunToSuccess(program, args, input);
    if (!sent) return sent;
    // This moves past the peer's call lines as well, so look for them afterwards with Calls, not
    // WaitForLine.
    if (!host_->WaitForLine(kDisconnectLine, kWaitLimit))
        return ::testing::AssertionFailure() << "the host did not record the peer's departure\n" << host_->Describe();
    return ::testing::AssertionSuccess();
}

// Reads nothing new from the host and ignores the line cursor, so calls already matched by a wait
// are included.
std::vector<std::string> RecordingHostTest::Calls() const {
    const auto& lines = host_->Lines();
    auto ready = std::find(lines.begin(), lines.end(), "ready");
    if (ready == lines.end()) return {};
    return std::vector<std::string>(ready + 1, lines.end());
}

std::string Notification(const std::string& name, const std::string& body) {
    const std::string head = "{\"head\":\"zindle://notify/" + name + "\"";
    return body.empty() ? head + "}" : head + ",\"body\":" + body + "}";
}

}  // namespace e2e

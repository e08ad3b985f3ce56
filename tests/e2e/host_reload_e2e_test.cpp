// SIGHUP reloads veska-host's script into a new Lua state: nothing sent
// meanwhile is lost or doubled, the new state's handlers take over before
// the old state closes, the service outlives the old state, and a script
// that fails to reload leaves the old one running.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "recording_host.h"
#include "scoped_ipc_dir.h"

namespace e2e {
namespace {

// The script of one generation: its handlers print the generation, so the
// lines tell which state ran them; closing its state prints "closed <gen>",
// and its timer prints "tick <gen>" every 20 ms.
// tail is Lua run after the handlers are stored and before "ready <gen>".
std::string ScriptText(const std::string& generation, const std::string& tail = "") {
    return "require 'VeskaService'\n"
           "local loop = require 'VeskaService.loop'\n"
           "local generation = '" + generation + "'\n"
           "function VeskaService.Record(n) print('n ' .. n .. ' ' .. generation) end\n"
           "function VeskaService.Listening() print('listening ' .. tostring(loop.listening()) .. ' ' .. generation) end\n"
           "function VeskaService.OnDisconnect() print('gone ' .. generation) end\n"
           "state_end = setmetatable({}, {__gc = function() print('closed ' .. generation) end})\n"
           // A timer of this state's, which must end with it.
           "local function tick() print('tick ' .. generation) host.after(20, tick) end\n"
           "tick()\n"
           // A reload that takes a while: notifications pile up in the channel.
           "local until_ = os.clock() + 0.05\n"
           "while os.clock() < until_ do end\n" +
           tail + "\nprint('ready ' .. generation)\n";
}

class E2eHostReload : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veska-reload-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scriptDir_ = pattern;
        script_ = scriptDir_ + "/handlers.lua";
        WriteScript(ScriptText("g1"));
        host_ = std::make_unique<Process>(E2E_VESKA_HOST, std::vector<std::string>{script_});
        ASSERT_TRUE(host_->WaitForLine("ready g1", kStartLimit)) << host_->Describe();
    }
    void TearDown() override {
        if (host_ && host_->Signal(SIGTERM)) {
            const auto status = host_->WaitExit(kWaitLimit);
            ASSERT_TRUE(status) << host_->Describe();
            EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << host_->Describe();
        }
        std::remove(script_.c_str());
        std::remove((script_ + ".new").c_str());
        rmdir(scriptDir_.c_str());
    }

    // Replaces the script file whole, as an editor that renames does.
    void WriteScript(const std::string& text) {
        { std::ofstream(script_ + ".new") << text; }
        ASSERT_EQ(std::rename((script_ + ".new").c_str(), script_.c_str()), 0);
    }

    // Sends one notification and waits for its line.
    void Expect(const std::string& handler, const std::string& body, const std::string& line) {
        ASSERT_TRUE(RunToSuccess(E2E_KESP_SEND, {"--handler", handler, "--body", body}));
        ASSERT_TRUE(host_->WaitForLine(line, kWaitLimit)) << host_->Describe();
    }

    ScopedIpcDir ipcDir_;
    std::string scriptDir_, script_;
    std::unique_ptr<Process> host_;
};

TEST_F(E2eHostReload, NotificationsSentAcrossReloadsArriveOnceAndInOrder) {
    Process sender(E2E_KESP_SEND, {"--lines"}, true);
    ASSERT_TRUE(sender.Started()) << sender.StartError();
    int sent = 0;
    const auto sendSome = [&] {
        std::string lines;
        for (int i = 0; i < 150; ++i) lines += Notification("Record", std::to_string(++sent)) + "\n";
        ASSERT_TRUE(sender.Write(lines));
    };
    sendSome();
    const std::vector<std::string> generations = {"g2", "g3", "g4"};
    for (const std::string& generation : generations) {
        WriteScript(ScriptText(generation));
        sendSome();
        ASSERT_TRUE(host_->Signal(SIGHUP));
        sendSome();
        ASSERT_TRUE(host_->WaitForLine("ready " + generation, kWaitLimit)) << host_->Describe();
        sendSome();
    }
    sender.CloseStdin();
    const auto status = sender.WaitExit(kWaitLimit);
    ASSERT_TRUE(status && status->exited && status->code == 0) << sender.Describe();
    ASSERT_TRUE(host_->WaitForLine("gone g4", kWaitLimit)) << host_->Describe();
    // The service outlived every old state: a new peer is served.
    Expect("Listening", "null", "listening true g4");

    // Every notification once, in order, run by the state whose "ready"
    // came last; each old state closes right after its successor is ready,
    // and its timer with it.
    std::vector<std::string> closed;
    std::string current;
    int next = 1;
    const std::vector<std::string>& lines = host_->Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("ready ", 0) == 0) {
            if (!current.empty()) {
                ASSERT_LT(i + 1, lines.size());
                EXPECT_EQ(lines[i + 1], "closed " + current) << host_->Describe();
                closed.push_back(current);
            }
            current = line.substr(6);
        } else if (line.rfind("tick ", 0) == 0) {
            for (const std::string& gone : closed) EXPECT_NE(line, "tick " + gone) << host_->Describe();
        } else if (line.rfind("n ", 0) == 0) {
            EXPECT_EQ(line, "n " + std::to_string(next) + " " + current) << host_->Describe();
            ++next;
        }
    }
    EXPECT_EQ(current, "g4");
    EXPECT_EQ(next - 1, sent) << host_->Describe();
    EXPECT_EQ(host_->Err().find("reload failed"), std::string::npos) << host_->Describe();
}

TEST_F(E2eHostReload, AScriptThatFailsToReloadLeavesTheOldOneRunning) {
    struct Case {
        const char* what;
        std::string script;
        std::string reason;  // in the failure's text
    };
    const Case cases[] = {
        // Fails after its require made it the handlers' state.
        {"error after the handlers", ScriptText("bad1", "error('deliberate reload failure')"),
         ": deliberate reload failure\nstack traceback:"},
        {"syntax error", "require 'VeskaService'\nthis is not Lua\n", ":2: syntax error near 'is'"},
        {"no VeskaService", "print('ready none')\n", "the script does not load VeskaService any more"},
    };
    int body = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteScript(c.script);
        ASSERT_TRUE(host_->Signal(SIGHUP));
        const std::string failure = "veska-host: reload failed, the running script goes on: ";
        EXPECT_TRUE(host_->WaitForStderr(failure, kWaitLimit)) << host_->Describe();
        EXPECT_TRUE(host_->WaitForStderr(c.reason, kWaitLimit)) << host_->Describe();
        // The old handlers and timer run, and the service stays.
        EXPECT_TRUE(host_->WaitForLine("tick g1", kWaitLimit)) << host_->Describe();
        ++body;
        Expect("Record", std::to_string(body), "n " + std::to_string(body) + " g1");
        Expect("Listening", "null", "listening true g1");
    }
    for (const std::string& line : host_->Lines()) EXPECT_NE(line, "closed g1") << host_->Describe();

    // After the failures a good script still takes over.
    WriteScript(ScriptText("g2"));
    ASSERT_TRUE(host_->Signal(SIGHUP));
    ASSERT_TRUE(host_->WaitForLine("ready g2", kWaitLimit)) << host_->Describe();
    ASSERT_TRUE(host_->WaitForLine("closed g1", kWaitLimit)) << host_->Describe();
    Expect("Record", "9", "n 9 g2");
    EXPECT_TRUE(host_->WaitForStderr("veska-host: reloaded " + script_ + "\n", kWaitLimit)) << host_->Describe();
}

}  // namespace
}  // namespace e2e

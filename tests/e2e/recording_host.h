// A veska-host running scripts/recorder.lua in a private channel directory,
// and the peers that send to it. The recorder prints one line per handler
// call; a peer's departure prints the OnDisconnect line, which comes after
// all of that peer's packets, so waiting for it settles one peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "scoped_ipc_dir.h"

namespace e2e {

// Generous limits: the programs may run under a sanitizer on a busy machine.
inline constexpr Duration kStartLimit{20000};
inline constexpr Duration kWaitLimit{20000};

// The recorder's line for the departure of a peer.
inline constexpr const char* kDisconnectLine = "call \"OnDisconnect\" nil";

// Handler names the recorder gets beside its own (Record, OnDisconnect):
// names that only an exact match of the text after the prefix reaches.
const std::vector<std::string>& ExtraHandlerNames();

std::string ScriptPath(const std::string& name);
// How Lua names that script in its messages: the path, or its tail after
// "..." when the path is long. Lua itself is asked, so the tests hold
// wherever the checkout lies.
std::string ScriptChunkName(const std::string& name);

// Runs a program to its end with standard input fed from input; succeeds
// when it exits with code 0.
::testing::AssertionResult RunToSuccess(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& input = "");

class RecordingHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    // A host still running is stopped with SIGTERM and must exit with code 0.
    void TearDown() override;

    Process& Host() { return *host_; }

    // Runs kesp-send with args (and input on its standard input), then waits
    // for the host to record the peer's departure.
    ::testing::AssertionResult SendAndSettle(const std::vector<std::string>& args, const std::string& input = "");
    // The same for any peer program.
    ::testing::AssertionResult RunPeerAndSettle(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& input = "");

    // The host's lines of standard output after "ready", read so far.
    std::vector<std::string> Calls() const;

private:
    ScopedIpcDir ipcDir_;
    std::unique_ptr<Process> host_;
};

// {"head":"zindle://notify/<name>","body":<body>}, or without body when body
// is empty.
std::string Notification(const std::string& name, const std::string& body);

}  // namespace e2e

// A mosquitto broker of its own for one test: listening on 127.0.0.1 and a
// free port, with a private configuration and persistence directory, so
// tests running in parallel never share a broker or its saved sessions.
// Stop and Start keep the port and the directory: a restarted broker comes
// back with what it saved. The destructor stops the broker and removes the
// directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace relay_test {

class TestBroker {
public:
    // extraConfiguration: more lines for mosquitto.conf.
    explicit TestBroker(const std::vector<std::string>& extraConfiguration = {});
    ~TestBroker();
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // More lines for mosquitto.conf, for settings that name files in
    // Directory(); kept when a start on a taken port writes the file again.
    void AddConfiguration(const std::vector<std::string>& lines);

    // Start waits until the broker listens; Stop until it has saved and ended.
    ::testing::AssertionResult Start();
    ::testing::AssertionResult Stop();

    // Ends the broker with SIGKILL: it saves nothing.
    ::testing::AssertionResult Kill();
    // SIGSTOP and SIGCONT: a broker that stops answering, as behind a cut link.
    bool Pause();
    bool Resume();

    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& Directory() const { return directory_; }
    std::string Log() const;

private:
    void WriteConfiguration(int port);

    std::vector<std::string> extraConfiguration_;
    std::string directory_;
    int port_ = 0;
    bool hasRun_ = false;  // a restart keeps its port
    std::unique_ptr<e2e::Process> broker_;
};

}  // namespace relay_test

// The pieces of a relay test, all real processes: a TestBroker, veska-host
// running scripts/relay_recorder.lua in a private channel directory,
// kesp-relay between them, and mosquitto_pub as the publisher.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "scoped_ipc_dir.h"
#include "test_broker.h"

namespace relay_test {

// Generous: the programs may run under a sanitizer on a busy machine.
inline constexpr e2e::Duration kLimit{60000};

// Handlers of the recorder in every test.
const std::vector<std::string>& HandlerNames();

// How a stream of numbered messages arrived: lines "<handler> i:<n>" for
// n = 1..count, checked in the order they were recorded.
struct StreamCheck {
    size_t duplicates = 0;  // an n seen before
    size_t missing = 0;     // an n never seen
    size_t outOfOrder = 0;  // a new n below one seen before
    std::string Describe() const;
};
StreamCheck CheckStream(const std::vector<std::string>& lines, const std::string& handler, size_t count);

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // delayMs: each handler call takes that long (busy work).
    ::testing::AssertionResult StartHost(int delayMs = 0);
    ::testing::AssertionResult StopHost();
    // Ends the host with signal (SIGTERM, SIGKILL...), keeping its calls.
    std::optional<e2e::ExitStatus> InterruptHost(int signal);
    // Starts kesp-relay on the test's broker with the test's client id and
    // waits until it has subscribed.
    ::testing::AssertionResult StartRelay(const std::vector<std::string>& extraArguments = {});
    // The same with the whole command line given (no broker, no client id).
    ::testing::AssertionResult StartRelayWith(const std::vector<std::string>& arguments);
    // The arguments StartRelay puts first.
    std::vector<std::string> BrokerArguments() const;
    // Waits until the host records line.
    ::testing::AssertionResult WaitForCalls(const std::string& line);
    // Signals the relay and waits for its end.
    std::optional<e2e::ExitStatus> StopRelay(int signal);

    // mosquitto_pub with QoS 1; each returns once the broker has taken the
    // messages. An empty payload is published as an empty message.
    ::testing::AssertionResult Publish(const std::string& topic, const std::string& payload);
    ::testing::AssertionResult PublishFile(const std::string& topic, const std::string& path);
    // One publisher per topic, all at once, each publishing 1..count in order.
    ::testing::AssertionResult PublishSequences(const std::vector<std::string>& topics, size_t first,
                                                size_t last);
    // The same in two steps, for publishers that go on while the test does
    // something else: Feed gives each publisher the lines first..last, End
    // closes their input and waits for them.
    using Publishers = std::vector<std::unique_ptr<e2e::Process>>;
    Publishers StartPublishers(const std::vector<std::string>& topics);
    ::testing::AssertionResult Feed(Publishers& publishers, size_t first, size_t last);
    ::testing::AssertionResult End(Publishers& publishers);

    // Publishes a marker and waits until the host records it. The broker
    // hands a session's messages over in the order it took them, so
    // everything published before has been through the relay by then.
    ::testing::AssertionResult Settle();

    // What the handlers recorded, across host restarts, markers left out.
    std::vector<std::string> Calls() const;

    TestBroker& Broker() { return broker_; }
    e2e::Process& Relay() { return *relay_; }
    e2e::Process& Host() { return *host_; }
    std::string Describe() const;

private:
    std::vector<std::string> PublisherArguments(const std::string& topic) const;

    ScopedIpcDir ipcDir_;
    TestBroker broker_;
    std::string clientId_;
    std::unique_ptr<e2e::Process> host_;
    std::unique_ptr<e2e::Process> relay_;
    std::vector<std::string> earlierCalls_;
    std::string earlierRelayLog_;
    std::string earlierHostLog_;
    int markers_ = 0;
};

}  // namespace relay_test

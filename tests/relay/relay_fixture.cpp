/*
 * Runs the processes around a relay test and turns their output into ordered lists of handler
 * calls that can be checked. SetUp brings up the broker and then the host; the test starts the
 * relay itself, since its arguments differ between tests. Messages go in through mosquitto_pub,
 * and the host's output after "ready" is the record of what arrived. Stopping a host or relay
 * moves its output into the earlier* members before the process object is dropped, so Calls and
 * Describe span restarts.
 */
#include "relay_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

namespace relay_test {
namespace {

constexpr const char* kTopicPrefix = "veska/notify/";

// A prefix test: rfind with position 0 can match at the start of the line and nowhere else. The
// space ends the handler name, so "Mark i:3" matches and "Marker i:3" would not.
bool IsMarker(const std::string& line) { return line.rfind("Mark ", 0) == 0; }

// Lines after the recorder's "ready".
std::vector<std::string> RecordedCalls(const e2e::Process& host) {
    const auto& lines = host.Lines();
    auto ready = std::find(lines.begin(), lines.end(), "ready");
    // Without "ready" the iterator is at the end, and ready + 1 below would step past it.
    if (ready == lines.end()) return {};
    std::vector<std::string> calls;
    std::copy_if(ready + 1, lines.end(), std::back_inserter(calls), [](const std::string& l) { return !IsMarker(l); });
    return calls;
}

::testing::AssertionResult RunToSuccess(e2e::Process& program, const std::string& what) {
    if (!program.Started()) return ::testing::AssertionFailure() << program.StartError();
    const auto status = program.WaitExit(kLimit);
    if (!status) return ::testing::AssertionFailure() << what << " did not end in time\n" << program.Describe();
    if (!status->exited || status->code != 0)
        return ::testing::AssertionFailure() << what << " ended with " << status->Describe() << "\n"
                                             << program.Describe();
    return ::testing::AssertionSuccess();
}

}  // namespace

const std::vector<std::string>& HandlerNames() {
    // The names become the recorder's arguments in StartHost. Settle waits for a line from "Mark",
    // so that name has to stay in the list.
    static const std::vector<std::string> names = {"Mark", "Kinds", "T1", "T2", "T3", "T4", "Big", "Deep",
                                                   "a/b?c=1", "Grüße"};
    return names;
}

std::string StreamCheck::Describe() const {
    return std::to_string(duplicates) + " duplicates, " + std::to_string(missing) + " missing, " +
           std::to_string(outOfOrder) + " out of order";
}

// Numbers arriving as 1, 3, 2, 3 with count 4 give one out of order (2 after 3), one duplicate
// (the second 3) and one missing (4).
StreamCheck CheckStream(const std::vector<std::string>& lines, const std::string& handler, size_t count) {
    StreamCheck check;
    // The " i:" after the name keeps "T1" from also matching lines of a handler such as "T10".
    const std::string prefix = handler + " i:";
    std::set<size_t> seen;
    size_t highest = 0;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        const size_t n = std::stoul(line.substr(prefix.size()));
        // A repeat counts as a duplicate and not as out of order too, so an old message sent again
        // does not look like a reordering.
        if (!seen.insert(n).second) {
            ++check.duplicates;
        } else if (n < highest) {
            ++check.outOfOrder;
        }
        // The maximum is kept rather than the last number: after 5, both 2 and 3 count as out of
        // order, though 3 follows 2.
        highest = std::max(highest, n);
    }
    for (size_t n = 1; n <= count; ++n) check.missing += seen.count(n) == 0 ? 1 : 0;
    return check;
}

void RelayTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep concurrent runs apart at the broker. The id stays the same
    // for the whole test, which is what lets a restarted relay resume its session.
    clientId_ = std::string("relay-test-") + info->name() + "-" + std::to_string(getpid());
    ASSERT_TRUE(broker_.Start());
    ASSERT_TRUE(StartHost());
}

void RelayTest::TearDown() {
    // Null when the test never started a relay or has already stopped it; then there is no exit
    // status to check.
    if (relay_) {
        const auto status = StopRelay(SIGTERM);
        ASSERT_TRUE(status) << Describe();
        EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << Describe();
    }
    EXPECT_TRUE(StopHost());
}

::testing::AssertionResult RelayTest::StartHost(int delayMs) {
    std::vector<std::string> args = {std::string(RELAY_SCRIPT_DIR) + "/relay_recorder.lua"};
    if (delayMs > 0) args.push_back("delay=" + std::to_string(delayMs));
    args.insert(args.end(), HandlerNames().begin(), HandlerNames().end());
    // This replaces host_ without saving its output, so a running host has to go through StopHost
    // or InterruptHost first, or its calls vanish from Calls().
    host_ = std::make_unique<e2e::Process>(RELAY_VESKA_HOST, args);
    if (!host_->Started()) return ::testing::AssertionFailure() << host_->StartError();
    if (!host_->WaitForLine("ready", kLimit))
        return ::testing::AssertionFailure() << "the host did not start\n" << host_->Describe();
    return ::testing::AssertionSuccess();
}

std::optional<e2e::ExitStatus> RelayTest::InterruptHost(int signal) {
    if (!host_) return std::nullopt;
    host_->Signal(signal);
    const auto status = host_->WaitExit(kLimit);
    // Read after the wait, to include what the host printed while ending, and before the reset
    // below, which discards the output. An empty status means there was no host or it outlasted
    // kLimit; in the latter case the output is kept all the same.
    const std::vector<std::string> calls = RecordedCalls(*host_);
    earlierCalls_.insert(earlierCalls_.end(), calls.begin(), calls.end());
    earlierHostLog_ += host_->Describe();
    host_.reset();
    return status;
}

::testing::AssertionResult RelayTest::StopHost() {
    if (!host_) return ::testing::AssertionSuccess();
    // Taken first because InterruptHost resets host_.
    const std::string log = host_->Describe();
    const auto status = InterruptHost(SIGTERM);
    if (!status || !status->exited || status->code != 0)
        return ::testing::AssertionFailure() << "the host did not end cleanly after SIGTERM\n" << log;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> RelayTest::BrokerArguments() const {
    return {"--broker", broker_.Address(), "--client-id", clientId_};
}

::testing::AssertionResult RelayTest::StartRelay(const std::vector<std::string>& extraArguments) {
    std::vector<std::string> args = BrokerArguments();
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    return StartRelayWith(args);
}

::testing::AssertionResult RelayTest::StartRelayWith(const std::vector<std::string>& args) {
    // A new Process begins with empty output, so the wait below cannot be satisfied by the
    // "subscribed to" line of an earlier relay.
    relay_ = std::make_unique<e2e::Process>(RELAY_PROGRAM, args);
    if (!relay_->Started()) return ::testing::AssertionFailure() << relay_->StartError();
    // A relay that resumes a session with a backlog forwards it before the
    // broker's answer to its subscription: the host's output is read
    // meanwhile, so that a full pipe does not stop the host's handlers.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!relay_->WaitForStderr("kesp-relay: subscribed to", e2e::Duration(50))) {
        // Checking Ended() makes a relay that exits early fail at once instead of after the full
        // kLimit.
        if (std::chrono::steady_clock::now() > deadline || relay_->Ended())
            return ::testing::AssertionFailure() << "the relay did not subscribe\n" << Describe();
        if (host_) host_->WaitForLine("\n\n", e2e::Duration(1));
    }
    return ::testing::AssertionSuccess();
}

std::optional<e2e::ExitStatus> RelayTest::StopRelay(int signal) {
    if (!relay_) return std::nullopt;
    relay_->Signal(signal);
    const auto status = relay_->WaitExit(kLimit);
    // The relay's closing counts are read through Describe() after it has stopped, so its stderr
    // must be saved before the reset. From then on Relay() must not be used until another start.
    earlierRelayLog_ += relay_->Err();
    relay_.reset();
    return status;
}

std::vector<std::string> RelayTest::PublisherArguments(const std::string& topic) const {
    return {"-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-q", "1", "-t", topic};
}

::testing::AssertionResult RelayTest::Publish(const std::string& topic, const std::string& payload) {
    std::vector<std::string> args = PublisherArguments(topic);
    // mosquitto_pub has a separate flag for a zero-length message, which takes no value.
    if (payload.empty()) {
        args.push_back("-n");
    } else {
        args.push_back("-m");
        args.push_back(payload);
    }
    e2e::Process publisher(MOSQUITTO_PUB_PROGRAM, args);
    return RunToSuccess(publisher, "mosquitto_pub");
}

::testing::AssertionResult RelayTest::PublishFile(const std::string& topic, const std::string& path) {
    std::vector<std::string> args = PublisherArguments(topic);
    args.push_back("-f");
    args.push_back(path);
    e2e::Process publisher(MOSQUITTO_PUB_PROGRAM, args);
    return RunToSuccess(publisher, "mosquitto_pub");
}

RelayTest::Publishers RelayTest::StartPublishers(const std::vector<std::string>& topics) {
    Publishers publishers;
    for (const std::string& topic : topics) {
        std::vector<std::string> args = PublisherArguments(topic);
        // With -l mosquitto_pub sends one message per line of its standard input and ends when
        // that input closes. A failed start is not reported here; End finds it through
        // RunToSuccess.
        args.push_back("-l");
        publishers.push_back(std::make_unique<e2e::Process>(MOSQUITTO_PUB_PROGRAM, args, true));
    }
    return publishers;
}

::testing::AssertionResult RelayTest::Feed(Publishers& publishers, size_t first, size_t last) {
    std::string lines;
    // Both bounds are included: 3 and 5 give "3\n4\n5\n". If first is above last, nothing is sent.
    for (size_t n = first; n <= last; ++n) lines += std::to_string(n) + "\n";
    for (auto& publisher : publishers)
        if (!publisher->Write(lines)) return ::testing::AssertionFailure() << "cannot feed mosquitto_pub";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RelayTest::End(Publishers& publishers) {
    // All inputs are closed before the first wait, so the publishers finish side by side rather
    // than one after another.
    for (auto& publisher : publishers) publisher->CloseStdin();
    for (auto& publisher : publishers) {
        auto done = RunToSuccess(*publisher, "mosquitto_pub -l");
        if (!done) return done;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RelayTest::PublishSequences(const std::vector<std::string>& topics, size_t first,
                                                       size_t last) {
    Publishers publishers = StartPublishers(topics);
    auto fed = Feed(publishers, first, last);
    if (!fed) return fed;
    return End(publishers);
}

::testing::AssertionResult RelayTest::Settle() {
    // The number goes up with each call and is not reset when the host restarts, so a marker from
    // an earlier Settle is not mistaken for this one.
    const std::string marker = std::to_string(++markers_);
    auto published = Publish(std::string(kTopicPrefix) + "Mark", marker);
    if (!published) return published;
    if (!host_ || !host_->WaitForLine("Mark i:" + marker, kLimit))
        return ::testing::AssertionFailure() << "the marker did not arrive\n" << Describe();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RelayTest::WaitForCalls(const std::string& line) {
    // This asks the current host alone; calls saved from an earlier host are found through
    // Calls().
    if (!host_ || !host_->WaitForLine(line, kLimit))
        return ::testing::AssertionFailure() << "'" << line << "' did not arrive\n" << Describe();
    return ::testing::AssertionSuccess();
}

std::vector<std::string> RelayTest::Calls() const {
    // Earlier hosts' calls come first, which keeps the arrival order CheckStream depends on.
    std::vector<std::string> calls = earlierCalls_;
    if (host_) {
        const std::vector<std::string> current = RecordedCalls(*host_);
        calls.insert(calls.end(), current.begin(), current.end());
    }
    return calls;
}

std::string RelayTest::Describe() const {
    // Saved output precedes the running relay's, so a search through this text meets the oldest
    // relay's lines first.
    std::string text = "=== relay\n" + earlierRelayLog_ + (relay_ ? relay_->Err() : std::string());
    text += "=== host\n" + earlierHostLog_ + (host_ ? host_->Describe() : std::string());
    return text + "=== broker\n" + broker_.Log();
}

}  // namespace relay_test

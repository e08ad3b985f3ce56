// The host stopped or killed while the relay streams into it, with a 1 ms
// handler: the relay holds what the host has not acknowledged and sends it
// again, in order, to the next host, so nothing is lost; a message arrives
// twice only when the relay sent it again (marked "redelivered"), and the
// relay counts those.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace relay_test {
namespace {

constexpr size_t kCount = 12000;
constexpr int kHandlerMs = 1;

struct FaultResult {
    StreamCheck check;
    size_t redelivered = 0;  // calls whose envelope says "redelivered":true
    size_t sentAgain = 0;    // the relay's own count
};

class RelayHostFault : public RelayTest {
protected:
    // Streams 1..kCount on T1, ends the host with signal after 2,000 calls,
    // starts it again and tells how the stream arrived.
    FaultResult InterruptHostMidStream(int signal) {
        FaultResult result;
        EXPECT_TRUE(StopHost());
        EXPECT_TRUE(StartHost(kHandlerMs));
        EXPECT_TRUE(StartRelay({"--envelope"}));
        Publishers publishers = StartPublishers({"veska/notify/T1"});
        EXPECT_TRUE(Feed(publishers, 1, kCount));
        EXPECT_TRUE(WaitForPayload(2000));
        EXPECT_TRUE(InterruptHost(signal)) << Describe();
        EXPECT_TRUE(Relay().WaitForStderr("cannot reach the host", kLimit)) << Describe();
        EXPECT_TRUE(StartHost(kHandlerMs));
        EXPECT_TRUE(End(publishers));
        EXPECT_TRUE(WaitForPayload(kCount));
        result.check = CheckStream(Payloads(&result.redelivered), "T1", kCount);
        const auto status = StopRelay(SIGTERM);
        EXPECT_TRUE(status && status->exited && status->code == 0) << Describe();
        const std::string log = Describe();
        const size_t at = log.find(" forwarded, ");
        EXPECT_NE(at, std::string::npos) << log;
        if (at != std::string::npos) result.sentAgain = std::stoul(log.substr(at + std::strlen(" forwarded, ")));
        std::cout << "host " << strsignal(signal) << ": " << result.check.Describe() << ", " << result.sentAgain
                  << " sent again, " << result.redelivered << " calls marked redelivered\n";
        return result;
    }

    // The calls as "T1 i:N" (the envelope's payload); counts those marked
    // as redelivered.
    std::vector<std::string> Payloads(size_t* redelivered = nullptr) const {
        std::vector<std::string> lines;
        for (const std::string& call : Calls()) {
            const size_t at = call.find("\"payload\"=i:");
            if (call.rfind("T1 ", 0) != 0 || at == std::string::npos) continue;
            lines.push_back("T1 i:" + std::to_string(std::stoul(call.substr(at + 12))));
            if (redelivered != nullptr && call.find("\"redelivered\"=true") != std::string::npos) ++*redelivered;
        }
        return lines;
    }

    ::testing::AssertionResult WaitForPayload(size_t n) {
        const std::string line = "T1 i:" + std::to_string(n);
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        for (;;) {
            const std::vector<std::string> lines = Payloads();
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << line << " did not arrive\n" << Describe();
            Host().WaitForLine("\n", e2e::Duration(100));
        }
    }
};

// A stopping host acknowledges what it handled before it closes, and the
// relay reads those acknowledgements before it counts the rest as lost: a
// clean stop costs neither a message nor a duplicate.
TEST_F(RelayHostFault, HostStoppedMidStreamNothingIsLostOrRepeated) {
    const FaultResult result = InterruptHostMidStream(SIGTERM);
    EXPECT_EQ(result.check.missing, 0u) << result.check.Describe();
    EXPECT_EQ(result.check.outOfOrder, 0u) << result.check.Describe();
    EXPECT_EQ(result.check.duplicates, 0u) << result.check.Describe();
    EXPECT_EQ(result.redelivered, result.sentAgain);
}

TEST_F(RelayHostFault, HostKilledMidStreamNothingIsLost) {
    const FaultResult result = InterruptHostMidStream(SIGKILL);
    EXPECT_EQ(result.check.missing, 0u) << result.check.Describe();
    EXPECT_EQ(result.check.outOfOrder, 0u) << result.check.Describe();
    EXPECT_LE(result.check.duplicates, result.sentAgain) << result.check.Describe();
    EXPECT_EQ(result.redelivered, result.sentAgain);
}

}  // namespace
}  // namespace relay_test

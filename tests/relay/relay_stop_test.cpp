// The relay's stop while it holds a message the host cannot take: the
// message in hand is finished within the stop wait or given up and reported.
// The relay's signal thread ends the wait, so these run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "relay_fixture.h"

namespace relay_test {
namespace {

const std::string kTopic = "veska/notify/T1";

class RelayStop : public RelayTest {};

TEST_F(RelayStop, GivesUpTheMessageInHandAfterTheWaitWhenTheHostStaysAway) {
    ASSERT_TRUE(StartRelay({"--stop-wait", "1"}));
    ASSERT_TRUE(StopHost());
    ASSERT_TRUE(Publish(kTopic, "1"));
    ASSERT_TRUE(Relay().WaitForStderr("holding the message on 'veska/notify/T1'", kLimit)) << Describe();
    const auto status = StopRelay(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1) << status->Describe() << "\n" << Describe();
    EXPECT_NE(Describe().find("gave up 1 message(s), from the message on 'veska/notify/T1' on"), std::string::npos)
        << Describe();
}

TEST_F(RelayStop, DeliversTheMessageInHandWhenTheHostComesBackWithinTheWait) {
    ASSERT_TRUE(StartRelay({"--stop-wait", "60"}));
    ASSERT_TRUE(StopHost());
    ASSERT_TRUE(Publish(kTopic, "1"));
    ASSERT_TRUE(Relay().WaitForStderr("holding the message on 'veska/notify/T1'", kLimit)) << Describe();
    ASSERT_TRUE(Relay().Signal(SIGTERM));
    ASSERT_TRUE(StartHost());
    EXPECT_TRUE(Host().WaitForLine("T1 i:1", kLimit)) << Describe();
    const auto status = StopRelay(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 0) << status->Describe() << "\n" << Describe();
}

}  // namespace
}  // namespace relay_test

// kesp-relay over TLS: a broker with a certificate from a private CA, made
// for the test with openssl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "relay_fixture.h"
#include "test_broker.h"

namespace relay_test {
namespace {

::testing::AssertionResult RunOpenssl(const std::vector<std::string>& args) {
    e2e::Process tool(OPENSSL_PROGRAM, args);
    const auto status = tool.WaitExit(kLimit);
    if (!status || !status->exited || status->code != 0)
        return ::testing::AssertionFailure() << "openssl failed\n" << tool.Describe();
    return ::testing::AssertionSuccess();
}

class RelayTls : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& d = broker_.Directory();
        // A CA, another CA that signed nothing, and the broker's certificate
        // for 127.0.0.1 signed by the first.
        for (const std::string ca : {"ca", "other-ca"})
            ASSERT_TRUE(RunOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                    "/CN=" + ca, "-keyout", d + "/" + ca + ".key", "-out", d + "/" + ca + ".crt"}));
        ASSERT_TRUE(RunOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                                d + "/broker.key", "-out", d + "/broker.csr"}));
        std::ofstream(d + "/san") << "subjectAltName=IP:127.0.0.1\n";
        ASSERT_TRUE(RunOpenssl({"x509", "-req", "-in", d + "/broker.csr", "-CA", d + "/ca.crt", "-CAkey",
                                d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/san", "-out",
                                d + "/broker.crt"}));
        // Settings of the listener above them, kept if the broker has to
        // move to another port at its start.
        broker_.AddConfiguration({"cafile " + d + "/ca.crt", "certfile " + d + "/broker.crt",
                                  "keyfile " + d + "/broker.key"});
        ASSERT_TRUE(broker_.Start());
    }
    std::vector<std::string> Arguments(const std::string& caFile) const {
        return {"--broker", broker_.Address(), "--client-id", "tls-test", "--cafile", broker_.Directory() + caFile};
    }
    TestBroker broker_;
};

// The same set-up with the broker's first port taken by someone else, so
// that its start moves to another port and writes its settings again: the
// TLS settings must come along, or the relay meets a plain listener.
class RelayTlsOnATakenPort : public RelayTls {
protected:
    void SetUp() override {
        taker_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(taker_, 0);
        const int yes = 1;
        setsockopt(taker_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(broker_.Port()));
        ASSERT_EQ(bind(taker_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(taker_, 1), 0);
        takenPort_ = broker_.Port();
        RelayTls::SetUp();
    }
    void TearDown() override {
        if (taker_ >= 0) close(taker_);
    }
    int taker_ = -1;
    int takenPort_ = 0;
};

TEST_F(RelayTlsOnATakenPort, KeepsItsTlsSettingsOnTheNextPort) {
    ASSERT_NE(broker_.Port(), takenPort_);
    e2e::Process relay(RELAY_PROGRAM, Arguments("/ca.crt"));
    EXPECT_TRUE(relay.WaitForStderr("kesp-relay: subscribed to", kLimit)) << relay.Describe() << broker_.Log();
    ASSERT_TRUE(relay.Signal(SIGTERM));
    EXPECT_TRUE(relay.WaitExit(kLimit));
}

TEST_F(RelayTls, ConnectsWhenTheBrokersCertificateChecksOut) {
    e2e::Process relay(RELAY_PROGRAM, Arguments("/ca.crt"));
    EXPECT_TRUE(relay.WaitForStderr("kesp-relay: subscribed to", kLimit)) << relay.Describe() << broker_.Log();
    ASSERT_TRUE(relay.Signal(SIGTERM));
    const auto status = relay.WaitExit(kLimit);
    EXPECT_TRUE(status && status->exited && status->code == 0) << relay.Describe();
}

TEST_F(RelayTls, RefusesABrokerItCannotVerifyAndKeepsTrying) {
    e2e::Process relay(RELAY_PROGRAM, Arguments("/other-ca.crt"));
    EXPECT_TRUE(relay.WaitForStderr("TLS error", kLimit)) << relay.Describe();
    EXPECT_EQ(relay.Err().find("subscribed"), std::string::npos) << relay.Describe();
    ASSERT_TRUE(relay.Signal(SIGTERM));
    const auto status = relay.WaitExit(kLimit);
    EXPECT_TRUE(status && status->exited && status->code == 0) << relay.Describe();
}

}  // namespace
}  // namespace relay_test

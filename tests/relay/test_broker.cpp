#include "test_broker.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace relay_test {
namespace {

// A port nothing listens on right now; the broker binds it a moment later.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot find a free port");
    close(fd);
    return ntohs(address.sin_port);
}

size_t CountRunning(const std::string& log) {
    size_t count = 0;
    for (size_t at = log.find(" running"); at != std::string::npos; at = log.find(" running", at + 1)) ++count;
    return count;
}

std::string UserName() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

TestBroker::TestBroker(const std::vector<std::string>& extraConfiguration) : extraConfiguration_(extraConfiguration) {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-broker-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    WriteConfiguration(FreePort());
}

void TestBroker::WriteConfiguration(int port) {
    port_ = port;
    std::ofstream conf(directory_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence true\n"
         << "persistence_location " << directory_ << "/\n"
         // Run as the test's user (mosquitto started by root would switch to
         // its own user, which cannot write the directory).
         << "user " << UserName() << "\n"
         // Keep every message for an absent session: the tests queue
         // thousands while the relay is away.
         << "max_queued_messages 0\n"
         // A file: a pipe that nobody reads while the test runs would fill
         // up and stall the broker.
         << "log_dest file " << directory_ << "/mosquitto.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    for (const std::string& line : extraConfiguration_) conf << line << "\n";
}

void TestBroker::AddConfiguration(const std::vector<std::string>& lines) {
    extraConfiguration_.insert(extraConfiguration_.end(), lines.begin(), lines.end());
    WriteConfiguration(port_);
}

TestBroker::~TestBroker() {
    if (broker_) (void)Stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

::testing::AssertionResult TestBroker::Start() {
    // The free port may be taken by another test between the probe and the
    // broker's bind: a first start whose broker ends at once tries another.
    for (int attempt = 1;; ++attempt) {
        // The broker writes "running" to its log once it listens; each start
        // appends to the same log, so the count is taken before the start.
        const size_t before = CountRunning(Log());
        broker_ = std::make_unique<e2e::Process>(MOSQUITTO_PROGRAM,
                                                 std::vector<std::string>{"-c", directory_ + "/mosquitto.conf"});
        if (!broker_->Started()) return ::testing::AssertionFailure() << broker_->StartError();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ended = false;
        while (CountRunning(Log()) == before && !ended) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "mosquitto did not start\n" << Log() << broker_->Describe();
            // A pause that also drains the broker's standard error.
            broker_->WaitForStderr("\n\n\n", e2e::Duration(10));
            ended = broker_->Ended();
        }
        if (!ended) break;
        broker_.reset();
        if (hasRun_ || attempt == 5)
            return ::testing::AssertionFailure() << "mosquitto ended at its start\n" << Log();
        WriteConfiguration(FreePort());
    }
    hasRun_ = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestBroker::Stop() {
    if (!broker_) return ::testing::AssertionSuccess();
    broker_->Signal(SIGTERM);
    const auto status = broker_->WaitExit(e2e::Duration(10000));
    broker_.reset();
    if (!status) return ::testing::AssertionFailure() << "mosquitto did not end after SIGTERM";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestBroker::Kill() {
    if (!broker_) return ::testing::AssertionSuccess();
    broker_->Signal(SIGKILL);
    const auto status = broker_->WaitExit(e2e::Duration(10000));
    broker_.reset();
    if (!status) return ::testing::AssertionFailure() << "mosquitto did not end after SIGKILL";
    return ::testing::AssertionSuccess();
}

bool TestBroker::Pause() { return broker_ && broker_->Signal(SIGSTOP); }
bool TestBroker::Resume() { return broker_ && broker_->Signal(SIGCONT); }

std::string TestBroker::Log() const {
    std::ifstream file(directory_ + "/mosquitto.log");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace relay_test

// kesp-relay's command line: help, version, usage errors, and logging in to
// a broker that wants a password, which never comes from the command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "relay_fixture.h"
#include "test_broker.h"

namespace relay_test {
namespace {

// Runs the relay as a child process with one argument list at a time and judges it by exit status,
// standard output and standard error. RunRelay serves the runs that must end by themselves; the
// successful login keeps its own process, because that relay stays up once it has subscribed. The
// usage tests walk tables of arguments and expected message parts, with password files put on disk
// beforehand so that each breaks a particular rule. The login tests share a fixture that starts a
// password-protected broker first and then puts its address in front of each test's own options.
struct RelayRun {
    e2e::ExitStatus status;
    std::string out, err;
};

// The checks here are EXPECT, since gtest's ASSERT macros return without a value and so cannot
// stand in a function that returns one. A relay that fails to start or to end is recorded as a
// failure, and the caller still gets a result to look at.
RelayRun RunRelay(const std::vector<std::string>& args) {
    e2e::Process relay(RELAY_PROGRAM, args);
    EXPECT_TRUE(relay.Started()) << relay.StartError();
    const auto status = relay.WaitExit(kLimit);
    EXPECT_TRUE(status) << "kesp-relay did not end\n" << relay.Describe();
    std::string out;
    for (const std::string& line : relay.Lines()) out += line + "\n";
    // After a timeout the status is empty, and reading it directly would be undefined; the default
    // value stands in for it.
    return {status.value_or(e2e::ExitStatus{}), out, relay.Err()};
}

TEST(RelayCommandLine, HelpAndVersion) {
    const RelayRun help = RunRelay({"--help"});
    EXPECT_TRUE(help.status.exited && help.status.code == 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
    // text begins with it, npos otherwise.
    EXPECT_EQ(help.out.rfind("Usage: kesp-relay [OPTIONS]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos) << help.out;
    // -h is the host, as in mosquitto_sub; help is --help only.
    EXPECT_NE(help.out.find("  -h, --host HOST"), std::string::npos) << help.out;
    // The two spaces in front matter: an entry written "-h, --help" has only one space before
    // "--help" and would not match.
    EXPECT_NE(help.out.find("  --help "), std::string::npos) << help.out;
    const RelayRun version = RunRelay({"--version"});
    EXPECT_TRUE(version.status.exited && version.status.code == 0);
    // RELAY_EXPECTED_VERSION has to be a string literal, as it is joined to its neighbours at
    // compile time. The prefix ends before the library's version, which may therefore vary.
    EXPECT_EQ(version.out.rfind("kesp-relay " RELAY_EXPECTED_VERSION " (libmosquitto ", 0), 0u) << version.out;
}

// A password file as an editor leaves it, readable by everyone.
std::string OpenPasswordFile() {
    // The process id keeps test programs running at the same time from sharing the file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("relay-open-password-" + std::to_string(getpid())))
                                 .string();
    // The temporary stream closes at the end of the statement, so the text is on disk before any
    // relay reads it.
    std::ofstream(path) << "s3cret\n";
    // This replaces the whole mode, whatever the umask left: 0400 + 0200 + 0040 + 0004 gives the
    // 0644 that the expected message quotes.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    return path;
}

// A private password file in a directory that everyone may write, and one
// that belongs to another user (when root can give it away).
struct RiskyPasswordFiles {
    // Members are initialised in the order they are declared, and the paths below build on this
    // one, so it must stay first.
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("relay-password-dirs-" + std::to_string(getpid()));
    std::string openDir = (root / "open").string();
    std::string inOpenDir = openDir + "/password";
    std::string foreign = (root / "foreign").string();
    RiskyPasswordFiles() {
        std::filesystem::create_directories(openDir);
        // Set explicitly because the umask may have narrowed the new directory. The result is 0777
        // without the sticky bit, as the expected message says.
        std::filesystem::permissions(openDir, std::filesystem::perms::all);
        for (const std::string& file : {inOpenDir, foreign}) {
            std::ofstream(file) << "s3cret\n";
            // With mode 0600 the file itself is private, which leaves the directory or the owner
            // as the reason for refusal.
            std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        // This comes last, once the content and mode are in place. An empty path records that root
        // could not give the file away; for other users chown is not tried and the path stays set,
        // so a reader of it must check for root as well.
        if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) != 0) foreign.clear();
    }
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the test program.
    ~RiskyPasswordFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

TEST(RelayCommandLine, UsageErrorsExitWithCodeTwoAndSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string openPassword = OpenPasswordFile();
    const RiskyPasswordFiles risky;
    const std::string tmp = std::filesystem::temp_directory_path().string();
    // Each message is searched for as a part of standard error. Entries that start with
    // "kesp-relay: " and end in a newline pin down the whole line.
    const std::vector<Case> cases = {
        {{"--password", "secret"}, "the password is not taken from the command line"},
        {{"--password=secret"}, "the password is not taken from the command line"},
        {{"-P", "secret"}, "the password is not taken from the command line"},
        {{"--topic", "veska/#/x"}, "is not a valid MQTT topic filter"},
        {{"--broker", "localhost:0"}, "port must be a number from 1 to 65535"},
        {{"-p", "65536"}, "-p '65536': port must be a number from 1 to 65535"},
        {{"--broker", "::1"}, "write an IPv6 address as [ADDRESS]:PORT"},
        {{"--cert", "client.pem"}, "--cert and --key go together"},
        {{"--cert", "client.pem", "--key", "client.key"}, "--cert and --key need --cafile"},
        {{"--password-file", "/nonexistent/password"},
         "cannot read the password file /nonexistent/password: No such file or directory"},
        {{"-u", "relay", "--password-file", openPassword},
         "the password file " + openPassword + " is open to other users (mode 0644); refusing to use it. "
         "Make it private with: chmod 600 " + openPassword},
        {{"-u", "relay", "--password-file", tmp},
         "kesp-relay: the password file " + tmp + " is a directory; give the file in it that holds the password\n"},
        {{"-u", "relay", "--password-file", risky.inOpenDir},
         "kesp-relay: the password file " + risky.inOpenDir + " is in " + risky.openDir +
             ", which other users may write (mode 0777, no sticky bit), so they could put another file in its "
             "place; refusing to use it. Move it to a directory only you can write\n"},
        {{"--username"}, "option '--username' needs a value"},
        // mosquitto_sub habits: -h is the host, -q the QoS.
        {{"-h"}, "option '-h' needs a value (-h is the broker's host, as in mosquitto_sub; for help: --help)"},
        {{"-q", "1"}, "-q is mosquitto_sub's QoS; kesp-relay always subscribes with QoS 1"},
        {{"-k", "2"}, "-k must be a number of seconds from 5 to 65535"},
        {{"--in-flight", "0"}, "--in-flight must be a number of messages from 1 to 1000000"},
        {{"-v", "--quiet"}, "--verbose and --quiet exclude each other"},
        {{"--no-such-option"}, "unknown option '--no-such-option'"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    std::vector<Case> all = cases;
    // Only root can have made the foreign file, so the case is added at run time, to a copy of the
    // constant table.
    if (geteuid() == 0 && !risky.foreign.empty())
        all.push_back({{"-u", "relay", "--password-file", risky.foreign},
                       "kesp-relay: the password file " + risky.foreign +
                           " belongs to user 65534, not to user 0 who runs the relay; refusing to use it, as its "
                           "owner can change it. Keep the password in a file of your own\n"});
    for (const Case& c : all) {
        SCOPED_TRACE(c.args.back());
        const RelayRun run = RunRelay(c.args);
        EXPECT_TRUE(run.status.exited && run.status.code == 2) << run.status.Describe();
        EXPECT_EQ(run.err.rfind("kesp-relay: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Try 'kesp-relay --help' for more information."), std::string::npos) << run.err;
    }
    // The loop's checks do not leave the test when they fail, so this is reached after failed
    // cases too.
    std::filesystem::remove(openPassword);
}

// Every subscription must name a handler for each topic it can match; one
// that cannot is refused before the relay connects, since its messages
// would all be refused (and acknowledged) one by one.
TEST(RelayCommandLine, FiltersWithoutAHandlerNameForEveryTopicAreRefusedAtTheStart) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Coverage is also a matter of depth: the map rooms/+/x needs three levels while rooms/+
    // matches topics of two, so that map gives it no name.
    const std::vector<Case> cases = {
        {{"--topic", "veska/notify"}, "--topic 'veska/notify': no handler name for the topics it matches"},
        {{"-t", "sensors/+/temperature"}, "add a --map that covers it, for example --map 'sensors/+/temperature="},
        // A map for one room does not cover every room.
        {{"-t", "sensors/+/temperature", "--map", "sensors/kitchen/temperature=Kitchen"},
         "--topic 'sensors/+/temperature': no handler name"},
        {{"-t", "sensors/#", "-t", "rooms/+", "--map", "rooms/+/x=X"}, "--topic 'rooms/+': no handler name"},
        {{"-t", "$share/group/sensors/+"}, "--topic '$share/group/sensors/+': no handler name"},
        {{"-t", "$share//veska/#"}, "a shared subscription is $share/GROUP/FILTER"},
        {{"-t", "$share/group"}, "a shared subscription is $share/GROUP/FILTER"},
        {{"-t", "$share/gr+up/veska/#"}, "a shared subscription is $share/GROUP/FILTER"},
        {{"-t", "$share/group/veska/#/x"}, "is not a valid MQTT topic filter"},
        {{"--map", "Temperature"}, "--map 'Temperature': expected FILTER=HANDLER"},
        {{"--map", "sensors/#="}, "expected FILTER=HANDLER"},
        {{"--map", "sensors/#/x=X"}, "'sensors/#/x' is not a valid MQTT topic filter"},
        {{"--map", "$share/g/sensors/#=S"}, "a map names topics, not subscriptions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const RelayRun run = RunRelay(c.args);
        EXPECT_TRUE(run.status.exited && run.status.code == 2) << run.status.Describe();
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The word may appear nowhere in standard error, which shows that the refusal came before
        // any report about a connection.
        EXPECT_EQ(run.err.find("connect"), std::string::npos) << run.err;
    }
}

// A broker that admits only the user "relay" with the password "s3cret".
class RelayLogin : public ::testing::Test {
protected:
    // The order matters: the password file must exist before the broker starts with a
    // configuration that names it. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        const std::string passwords = broker_.Directory() + "/passwords";
        // -c creates the file and -b takes the password from the arguments, so the tool does not
        // prompt.
        e2e::Process tool(MOSQUITTO_PASSWD_PROGRAM, {"-b", "-c", passwords, "relay", "s3cret"});
        ASSERT_TRUE(tool.WaitExit(kLimit)) << tool.Describe();
        broker_.AddConfiguration({"allow_anonymous false", "password_file " + passwords});
        ASSERT_TRUE(broker_.Start());
    }
    std::vector<std::string> Arguments(const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"--broker", broker_.Address(), "--client-id", "login-test"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // gtest builds a new fixture for each test, so every login test has a broker of its own.
    TestBroker broker_;
};

TEST_F(RelayLogin, PasswordFromAFileOpensTheSession) {
    const std::string file = broker_.Directory() + "/relay-password";
    std::ofstream(file) << "s3cret\n";
    // Without this the file could be readable by others, and the relay would refuse it with a
    // usage error before trying to log in.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    e2e::Process relay(RELAY_PROGRAM, Arguments({"-u", "relay", "--password-file", file}));
    // Subscribing needs an accepted login, so this line proves that the password was read and
    // taken.
    EXPECT_TRUE(relay.WaitForStderr("kesp-relay: subscribed to 'veska/notify/#'", kLimit)) << relay.Describe();
    EXPECT_EQ(relay.Err().find("s3cret"), std::string::npos) << relay.Describe();
}

TEST_F(RelayLogin, AWrongPasswordFromTheEnvironmentEndsWithCodeThree) {
    // The relay takes its environment from this process; the 1 overwrites a value that is already
    // set.
    setenv("KESP_RELAY_PASSWORD", "wrong", 1);
    const RelayRun run = RunRelay(Arguments({"--username", "relay"}));
    // Removed before the checks, so that relays started by later tests do not inherit it.
    unsetenv("KESP_RELAY_PASSWORD");
    EXPECT_TRUE(run.status.exited && run.status.code == 3) << run.status.Describe() << "\n" << run.err;
    EXPECT_NE(run.err.find("refused the connection"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("wrong"), std::string::npos) << run.err;
}

TEST_F(RelayLogin, AnonymousLoginIsRefusedWithCodeThree) {
    // No user and no password are given. The command line itself is valid, so the expected code is
    // 3, for the broker's refusal, and not the 2 of a usage error.
    const RelayRun run = RunRelay(Arguments({}));
    EXPECT_TRUE(run.status.exited && run.status.code == 3) << run.status.Describe() << "\n" << run.err;
}

}  // namespace
}  // namespace relay_test

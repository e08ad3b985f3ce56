// The relay's systemd user unit (examples/relay/kesp-relay.service), as
// systemd-analyze sees it in a user manager: it verifies, and every unit
// it orders itself after or pulls in is one that a user manager has.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "relay_fixture.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    bool ran = false;
    int code = -1;
    std::string out, err;
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
    e2e::Process process(program, args);
    ProgramRun run;
    if (!process.Started()) return run;
    const auto status = process.WaitExit(kLimit);
    run.ran = status && status->exited;
    run.code = status ? status->code : -1;
    for (const std::string& line : process.Lines()) run.out += line + "\n";
    run.err = process.Err();
    return run;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

TEST(RelayUnit, VerifiesInAUserManagerAndNamesOnlyUnitsItHas) {
    const char* analyze = "/usr/bin/systemd-analyze";
    if (access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    // A user manager needs a runtime directory of its own.
    const fs::path dir = fs::temp_directory_path() / ("relay-unit-" + std::to_string(getpid()));
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);

    // The unit as installed, with the program where this build has it.
    std::ifstream source(std::string(RELAY_EXAMPLES_DIR) + "/kesp-relay.service");
    std::stringstream text;
    text << source.rdbuf();
    std::string unit = text.str();
    const std::string installed = "/usr/local/bin/kesp-relay";
    ASSERT_NE(unit.find(installed), std::string::npos) << unit;
    unit.replace(unit.find(installed), installed.size(), RELAY_PROGRAM);
    const fs::path file = dir / "kesp-relay.service";
    std::ofstream(file) << unit;

    const ProgramRun paths = RunProgram(analyze, {"--user", "unit-paths"});
    if (!paths.ran || paths.code != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "systemd-analyze cannot start a user manager here: " << paths.err;
    }
    const ProgramRun verify = RunProgram(analyze, {"--user", "verify", file.string()});
    EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err, "") << verify.err;

    // Wants= of a unit the manager does not have passes verify silently,
    // and After= of it waits for nothing: look each one up.
    for (const std::string& line : Split(unit, '\n')) {
        for (const std::string key : {"After=", "Wants=", "Requires=", "BindsTo=", "WantedBy="}) {
            if (line.rfind(key, 0) != 0) continue;
            for (const std::string& name : Split(line.substr(key.size()), ' ')) {
                bool found = false;
                for (const std::string& path : Split(paths.out, '\n')) found = found || fs::exists(fs::path(path) / name);
                EXPECT_TRUE(found) << line << ": a user manager has no " << name;
            }
        }
    }
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace relay_test

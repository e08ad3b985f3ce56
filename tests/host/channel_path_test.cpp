// The socket path veska-host --verbose shows, by the channel directory's
// rules, against the socket the channel library really creates.
#include "channel_path.h"

#include <gtest/gtest.h>
#include <kespIPC.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets (or, with nullopt, unsets) an environment variable while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string TempDirectory() {
    char pattern[] = "/tmp/veska-channel-path-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "";
}

TEST(ChannelSocketPath, FollowsTheChannelDirectoryRules) {
    const std::string base = TempDirectory();
    ASSERT_FALSE(base.empty());
    // A channel number of this test's own, so that no host is in the way.
    const uint32_t number = 40000 + static_cast<uint32_t>(getpid() % 10000);
    const std::string socket = "/channel-" + std::to_string(number) + ".sock";
    struct Case {
        std::optional<std::string> ipcDir, runtimeDir;
        std::string path;
    };
    const Case cases[] = {
        {base + "/own//", base + "/runtime", base + "/own" + socket},
        {std::string(), base + "/runtime", base + "/runtime/kesp-ipc" + socket},
        // As the library joins them: the same file.
        {std::nullopt, base + "/runtime/", base + "/runtime//kesp-ipc" + socket},
    };
    ASSERT_EQ(mkdir((base + "/runtime").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedEnv ipc("KESP_IPC_DIR", c.ipcDir);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(ChannelSocketPath(number), c.path);
        // The library's socket is where the path says.
        const ChannelHandle channel = ChannelCreate(number);
        ASSERT_NE(channel, 0u) << ChannelLastError();
        struct stat info {};
        EXPECT_EQ(lstat(c.path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        ChannelClose(channel);
        ChannelDestroy(channel);
    }
    {
        ScopedEnv ipc("KESP_IPC_DIR", std::nullopt);
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::string());
        EXPECT_EQ(ChannelSocketPath(33), "/tmp/kesp-ipc-" + std::to_string(geteuid()) + "/channel-33.sock");
    }
    EXPECT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
}

}  // namespace

// kesp-send and the C example peer, run as real programs against a server in
// the test process.
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kesptest;

namespace {

std::string KespSend() { return BuildDir() + "/bin/kesp-send"; }

class KespSendTool : public ::testing::Test {
protected:
    TempIpcDir dir;

    std::string WriteFile(const std::string& name, const std::string& content) {
        std::string path = dir.root() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Runs the program and collects the packets of its one connection.
    std::vector<Received> SendAndCollect(ChannelHandle server, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& stdinFile = "") {
        ProgramResult run = RunProgram(program, args, stdinFile);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<Received> packets;
        for (;;) {
            Received r = Next(server);
            if (r.code != KESP_EVENT_PACKET) {
                EXPECT_EQ(r.code, KESP_EVENT_DISCONNECT);
                break;
            }
            packets.push_back(r);
        }
        return packets;
    }
};

std::vector<std::string> Texts(const std::vector<Received>& packets, bool wantText = true) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
        EXPECT_EQ(p.isText, wantText) << p.bytes;
        out.push_back(p.bytes);
    }
    return out;
}

TEST_F(KespSendTool, SendsEachFormOfInput) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();

    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"one", "two words", ""})),
              (std::vector<std::string>{"one", "two words", ""}));

    std::string file = WriteFile("doc.json", "{\"head\":\"zindle://notify/A\",\n \"body\":[1,2]}\n");
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--file", file})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/A\",\n \"body\":[1,2]}\n"}));

    std::string binary("\0\1\2zz\0", 6);
    std::string binFile = WriteFile("blob", binary);
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--binary", "--file", binFile}), false),
              (std::vector<std::string>{binary}));

    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Show/it", "--body", " {\"a\":[1,2.50],\"b\":\"x/y\"} "})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Show/it\",\"body\":{\"a\":[1,2.50],\"b\":\"x/y\"}}"}));
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Ping"})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Ping\"}"}));

    std::string input = WriteFile("lines", "first\nsecond\r\n\nlast");
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--lines"}, input)),
              (std::vector<std::string>{"first", "second", "", "last"}));
    ChannelDestroy(server);
}

TEST_F(KespSendTool, ChannelOptionPicksTheServer) {
    ChannelHandle server = ChannelCreate(7);
    ASSERT_NE(server, 0u) << ChannelLastError();
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--channel", "7", "seven"})),
              (std::vector<std::string>{"seven"}));
    ChannelDestroy(server);
}

TEST_F(KespSendTool, FailuresAreExplainedWithTheirExitCodes) {
    std::string tooBig = dir.root() + "/big";
    {
        int fd = open(tooBig.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(ftruncate(fd, off_t{KESP_MAX_PACKET_SIZE} + 1), 0);
        close(fd);
    }
    const std::string socket = dir.SocketPath(33);
    struct Case {
        std::vector<std::string> args;
        bool server;
        int status;
        std::string message;
    } cases[] = {
        {{"hello"}, false, 1, "nothing is listening on channel 33 at " + socket},
        {{"--handler", "X", "--body", "{\"a\":"}, true, 2, "not valid JSON"},
        {{"--handler", "X", "--body", "1 2"}, true, 2, "not valid JSON"},
        {{"--file", tooBig}, true, 1, "larger than the packet limit of 16777216 bytes"},
        {{"--file", dir.root() + "/missing"}, true, 1, "cannot open"},
        {{}, true, 2, "nothing to send"},
        {{"a", "--lines"}, true, 2, "only one of"},
        {{"--body", "1"}, true, 2, "--body needs --handler"},
        {{"--channel", "x1", "a"}, true, 2, "--channel needs a number"},
        {{"--frobnicate"}, true, 2, "unknown"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        ChannelHandle server = c.server ? ChannelCreate(33) : 0;
        if (c.server) {
            ASSERT_NE(server, 0u) << ChannelLastError();
        }
        ProgramResult run = RunProgram(KespSend(), c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.server) {
            // Nothing reached the server: the next thing it sees is a marker.
            ASSERT_EQ(RunProgram(KespSend(), {"marker"}).status, 0);
            Received r = Next(server);
            ASSERT_EQ(r.code, KESP_EVENT_PACKET);
            EXPECT_EQ(r.bytes, "marker");
            ChannelDestroy(server);
        }
    }
}

TEST_F(KespSendTool, UnusableDirectoryIsReported) {
    ASSERT_EQ(mkdir(dir.ipc().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.ipc().c_str(), 0755), 0);
    ProgramResult run = RunProgram(KespSend(), {"hello"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("channel directory " + dir.ipc() + " has mode 0755"), std::string::npos) << run.err;
}

TEST_F(KespSendTool, HelpExplainsEveryOption) {
    ProgramResult run = RunProgram(KespSend(), {"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"--channel", "--file", "--handler", "--body", "--lines", "--binary", "TEXT", "16777216"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

#ifdef KESP_EXAMPLE_PEER
TEST_F(KespSendTool, ExamplePeerSendsOneNotification) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    EXPECT_EQ(Texts(SendAndCollect(server, KESP_EXAMPLE_PEER, {"Show", "{\"n\":1}"})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Show\",\"body\":{\"n\":1}}"}));
    ChannelDestroy(server);
    ProgramResult none = RunProgram(KESP_EXAMPLE_PEER, {"Show", "1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("nothing is listening on channel 33"), std::string::npos) << none.err;
}
#endif

}  // namespace

// kesp-send and the C example peer, run as real programs against a server in
// the test process.
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kesptest;

namespace {

std::string KespSend() { return BuildDir() + "/bin/kesp-send"; }

// googletest builds a new fixture object for each test, so dir and the files written below its
// root belong to one test. The helpers take the server handle from the test, because the tests
// differ in when, and on which channel, the server is created.
class KespSendTool : public ::testing::Test {
protected:
    TempIpcDir dir;

    // The stream is a temporary: it is flushed and closed at the end of its own statement, so the
    // file is complete before the path is handed to a program. Writing the same name again
    // replaces the content, which the loops over many inputs rely on.
    std::string WriteFile(const std::string& name, const std::string& content) {
        std::string path = dir.root() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Runs the program and collects the packets of its one connection.
    std::vector<Received> SendAndCollect(ChannelHandle server, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& stdinFile = "") {
        // The program runs to its end before the first packet is taken, so this helper suits only
        // input small enough to be sent while nobody reads. SendLines of KespSendLines reads while
        // the program runs.
        ProgramResult run = RunProgram(program, args, stdinFile);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<Received> packets;
        for (;;) {
            Received r = Next(server);
            // The disconnect that ends the loop is taken here too, so the next call on the same
            // server starts with no event left over. Another code, such as a timeout, fails the
            // test and also ends the loop.
            if (r.code != KESP_EVENT_PACKET) {
                EXPECT_EQ(r.code, KESP_EVENT_DISCONNECT);
                break;
            }
            packets.push_back(r);
        }
        return packets;
    }
};

// What kesp-send --lines did: its exit status, its standard error and the
// packets of its connection, collected while it runs (a long input would
// fill the queue of a server nobody reads).
struct LinesRun {
    int status = -1;
    std::string err;
    std::vector<std::string> packets;
};

// For tests whose input is too long or too large to be sent before anyone reads: the child is
// started, its events are taken as they come, and only then is its exit status collected.
class KespSendLines : public KespSendTool {
protected:
    LinesRun SendLines(ChannelHandle server, const std::vector<std::string>& args, const std::string& stdinPath) {
        const std::string errPath = dir.root() + "/stderr";
        // The first element becomes argv[0] of the program. The strings are complete before the
        // fork, and argv below only points into them, so they have to stay unchanged until execv.
        std::vector<std::string> all = {"kesp-send", "--lines"};
        all.insert(all.end(), args.begin(), args.end());
        pid_t child = Fork([&] {
            int in = open(stdinPath.c_str(), O_RDONLY);
            // Runs in one test share this path, and O_TRUNC removes what an earlier run wrote.
            // Without it, a shorter or empty error output would be read back with old text behind
            // it.
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Status 126 means that a redirection failed and 127 that execv returned, which it
            // does only on failure. Either one ends up in LinesRun::status, apart from the codes 0
            // to 4 that these tests expect of kesp-send.
            if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0) return 126;
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(KespSend().c_str(), argv.data());
            return 127;
        });
        LinesRun run;
        bool gone = false;
        // Each wait has its own limit of 20 seconds, so a long run may take longer in total as
        // long as events keep coming. Both loops test gone first, so nothing is waited for or
        // taken after the disconnect, and a later run finds its own events untouched.
        for (int wait; !gone && ((wait = ChannelWaitForEvent(server, 20000)) == KESP_EVENT_PACKET ||
                                 wait == KESP_EVENT_DISCONNECT);) {
            // Take the announced event and all that wait behind it.
            SharePacket* packet = nullptr;
            DisconnectRecord record;
            // Here KESP_EVENT_TIMEOUT means that no further event is waiting, and control goes
            // back to the outer wait.
            for (int code; !gone && (code = ChannelTakeEvent(server, &packet, &record)) != KESP_EVENT_TIMEOUT;) {
                if (code == KESP_EVENT_PACKET) {
                    EXPECT_EQ(packet->isText, 1u);
                    // The bytes are copied with their explicit length before the packet is
                    // destroyed. That keeps empty lines and embedded null bytes intact.
                    run.packets.emplace_back(packet->text, packet->length);
                    DestroySharePacket(packet);
                } else {
                    EXPECT_EQ(code, KESP_EVENT_DISCONNECT);
                    gone = true;
                }
            }
        }
        EXPECT_TRUE(gone) << "kesp-send never went away";
        // The error file is read only after the child has ended, since the child may still write
        // to it after its connection is gone.
        run.status = WaitChild(child);
        std::ifstream errFile(errPath, std::ios::binary);
        run.err.assign(std::istreambuf_iterator<char>(errFile), std::istreambuf_iterator<char>());
        return run;
    }
};

// The lines of text as kesp-send --lines cuts them: at each "\n", one "\r"
// before it dropped, a last line without a line end kept (also its "\r").
std::vector<std::string> SplitLines(const std::string& text) {
    // Example: "a\r\n\nb" gives "a", "" and "b". Empty text gives no line at all, and text that
    // ends in "\n" gives no extra empty line after it.
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        const size_t stop = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(begin, stop - begin);
        // This also applies to a last line that has no "\n": "x\ny\r" gives "x" and "y". At most
        // one "\r" is dropped for each line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // This steps over the "\n". For a last line without one, begin becomes text.size() + 1,
        // which ends the loop just as well.
        begin = stop + 1;
    }
    return lines;
}

// Reduces the packets to their bytes for one comparison with the expected list, and checks the
// text flag of each on the way. wantText is false for packets sent with --binary.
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

    // One packet goes out for each argument, in order, and an empty argument still makes a packet,
    // of length zero.
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"one", "two words", ""})),
              (std::vector<std::string>{"one", "two words", ""}));

    std::string file = WriteFile("doc.json", "{\"head\":\"zindle://notify/A\",\n \"body\":[1,2]}\n");
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--file", file})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/A\",\n \"body\":[1,2]}\n"}));

    // The explicit length of 6 is needed because the data begins with a null byte; without it the
    // string would be empty. The last counted byte is the null written after "zz".
    std::string binary("\0\1\2zz\0", 6);
    std::string binFile = WriteFile("blob", binary);
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--binary", "--file", binFile}), false),
              (std::vector<std::string>{binary}));

    // Spaces around the body are dropped, but its inside is sent byte for byte: 2.50 does not
    // become 2.5 and the slash in "x/y" is not escaped, as could happen if the value were parsed
    // and written out again. The handler name may contain a slash itself.
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Show/it", "--body", " {\"a\":[1,2.50],\"b\":\"x/y\"} "})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Show/it\",\"body\":{\"a\":[1,2.50],\"b\":\"x/y\"}}"}));
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Ping"})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Ping\"}"}));

    std::string input = WriteFile("lines", "first\nsecond\r\n\nlast");
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--lines"}, input)),
              (std::vector<std::string>{"first", "second", "", "last"}));
    ChannelDestroy(server);
}

TEST_F(KespSendTool, VerboseSaysWhatWasSent) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // The status stays 0 although both texts draw a warning, because without --check such text is
    // still sent.
    ProgramResult run = RunProgram(KespSend(), {"-v", "one", "three"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Each text that is no notification is sent with a warning after it.
    const std::string warning = " was sent, but the host drops it: the packet is not JSON: unexpected ";
    // The whole output is compared, so the order counts as well: each packet's report comes
    // directly before its warning. Byte positions count from 1, so the first character of "one" is
    // at byte 1.
    EXPECT_EQ(run.err, "kesp-send: sent TEXT 1 (3 bytes) to channel 33\nkesp-send: warning: TEXT 1" + warning +
                           "'o' at byte 1 (--check refuses such text instead of sending it)\n"
                           "kesp-send: sent TEXT 2 (5 bytes) to channel 33\nkesp-send: warning: TEXT 2" + warning +
                           "'t' at byte 1 (--check refuses such text instead of sending it)\n");
    ChannelDestroy(server);
}

TEST_F(KespSendTool, ChannelOptionPicksTheServer) {
    // The other tests create channel 33 and give no option, so a tool that ignored --channel would
    // find no listener here and fail the status check in SendAndCollect.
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
        // Extending the empty file gives it a size one byte above the limit without writing 16 MiB
        // of data.
        ASSERT_EQ(ftruncate(fd, off_t{KESP_MAX_PACKET_SIZE} + 1), 0);
        close(fd);
    }
    // A body within the packet limit whose notification is not.
    const std::string bigBody =
        WriteFile("big-body", "\"" + std::string(KESP_MAX_PACKET_SIZE - 10, 'b') + "\"");
    const std::string socket = dir.SocketPath(33);
    // The server field says whether a channel exists during the case, and message only has to
    // occur somewhere in the error output. In the big-body case the file holds the limit minus 8
    // bytes, 16777208 with its quotes, and is accepted as a body. The head member for X, the
    // body's name and the braces add 36 bytes, which gives the 16777244 in the message.
    struct Case {
        std::vector<std::string> args;
        bool server;
        int status;
        std::string message;
    } cases[] = {
        {{"hello"}, false, 1, "nothing is listening on channel 33 at " + socket},
        {{"--wait", "0.2", "hello"}, false, 1, "kesp-send: waited 0.2 s: nothing is listening on channel 33 at " + socket},
        {{"--handler", "X", "--body", "{\"a\":"}, true, 3, "the body is not JSON: the text ends before the JSON value does"},
        {{"--handler", "X", "--body", "nul1"}, true, 3, "kesp-send: --body refused: the body is not JSON: unexpected 'n' at byte 1\n"},
        {{"--handler", "X", "--body", "{\"a\" 1}"}, true, 3, "the body is not JSON: unexpected '1' at byte 6; expected ':' after a member name"},
        {{"--handler", "X", "--body", "[1 2]"}, true, 3, "the body is not JSON: unexpected '2' at byte 4; expected ',' or ']' after an array element"},
        {{"--handler", "X", "--body", "1 \n x"}, true, 3, "the body is not JSON: more text follows the JSON value at byte 5"},
        {{"--handler", "X", "--body", "1 2"}, true, 3, "more text follows the JSON value"},
        {{"--handler", "X", "--body", "{\"a\":1},\"head\":\"zindle://notify/Y\""}, true, 3, "more text follows"},
        {{"--handler", "X", "--body", "@" + dir.root() + "/missing"}, true, 1, "cannot read --body " + dir.root() + "/missing"},
        {{"--file", tooBig}, true, 1, "larger than the packet limit of 16777216 bytes"},
        {{"--handler", "X", "--body", "@" + bigBody}, true, 1, "the notification is 16777244 bytes, above the packet limit"},
        {{"--file", dir.root() + "/missing"}, true, 1, "cannot read --file " + dir.root() + "/missing"},
        {{}, true, 2, "nothing to send"},
        {{"a", "--lines"}, true, 2, "only one of"},
        {{"--body", "1"}, true, 2, "--body needs --handler"},
        {{"--check", "--binary", "a"}, true, 2, "drop --binary"},
        {{"--channel", "x1", "a"}, true, 2, "--channel needs a number"},
        {{"--timeout", "-1", "a"}, true, 2, "--timeout needs a number of seconds from 0 to 86400, not '-1'"},
        {{"--wait=soon", "a"}, true, 2, "--wait needs a number of seconds from 0 to 86400, not 'soon'"},
        {{"a", "--file"}, true, 2, "--file needs a value\n"},
        {{"--lines=1"}, true, 2, "--lines takes no value"},
        {{"--frobnicate=1"}, true, 2, "unknown option --frobnicate\n"},
        {{"-x"}, true, 2, "unknown option -x\n"},
        {{"-q", "-v", "a"}, true, 2, "give only one of --verbose and --quiet"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Each case has its own server, or the handle 0 where nothing may be listening, so events
        // of one case cannot reach the next.
        ChannelHandle server = c.server ? ChannelCreate(33) : 0;
        if (c.server) {
            ASSERT_NE(server, 0u) << ChannelLastError();
        }
        ProgramResult run = RunProgram(KespSend(), c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A usage error is one line and the hint; --quiet silences the others.
        if (c.status == 2) {
            // The prefix "kesp-send: " is 11 characters long. With the first "\n" at index n, a
            // length of n - 10 from index 11 takes the rest of that line with its "\n": for
            // "kesp-send: ab\n", n is 13 and the 3 characters "ab\n" are taken. Equality then
            // proves that only the hint follows the first line.
            EXPECT_EQ(run.err, "kesp-send: " + run.err.substr(11, run.err.find('\n') - 10) +
                                   "Try 'kesp-send --help' for more information.\n");
        } else {
            std::vector<std::string> quiet = c.args;
            quiet.insert(quiet.begin(), "--quiet");
            // The same failure is run a second time, so the marker check below covers both the
            // plain and the quiet run.
            ProgramResult silent = RunProgram(KespSend(), quiet);
            EXPECT_EQ(silent.status, c.status);
            EXPECT_EQ(silent.err, "");
        }
        if (c.server) {
            // Nothing reached the server: the next thing it sees is a marker.
            ASSERT_EQ(RunProgram(KespSend(), {"marker"}).status, 0);
            Received r = Next(server);
            // A failing run that had connected would leave at least a disconnect in front of the
            // marker. Requiring a packet as the first event therefore shows that these runs did
            // not get as far as a connection.
            ASSERT_EQ(r.code, KESP_EVENT_PACKET);
            EXPECT_EQ(r.bytes, "marker");
            ChannelDestroy(server);
        }
    }
}

TEST_F(KespSendTool, UnusableDirectoryIsReported) {
    ASSERT_EQ(mkdir(dir.ipc().c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask, so chmod sets exactly the 0755 that the
    // message has to quote.
    ASSERT_EQ(chmod(dir.ipc().c_str(), 0755), 0);
    ProgramResult run = RunProgram(KespSend(), {"hello"});
    // No server exists either, yet the message has to be about the mode of the directory and not
    // about a missing listener.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("channel directory " + dir.ipc() + " has mode 0755"), std::string::npos) << run.err;
}

TEST_F(KespSendTool, HelpExplainsEveryOptionAndVersionIsTheProjects) {
    for (const char* help : {"--help", "-h"}) {
        ProgramResult run = RunProgram(KespSend(), {help});
        EXPECT_EQ(run.status, 0);
        // Besides option names the list holds facts the help has to state: the packet limit, the
        // nesting rule and the exit status of --timeout. In the nesting example [[1]], the two
        // arrays and the number make three levels.
        for (const char* option : {"--channel", "--file", "--handler", "--body", "@FILE", "--lines", "--binary",
                                   "--check", "--wait", "--timeout", "--quiet", "--verbose", "--version", "TEXT", "16777216",
                                   "nested at most 32 levels", "[[1]] is 3 levels", "4  --timeout"})
            EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    ProgramResult version = RunProgram(KespSend(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kesp-send " VESKA_VERSION "\n");
}

// The body comes from the command line, standard input or a file, and is
// sent as written.
TEST_F(KespSendTool, BodyFromStandardInputOrFile) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // The value "@-" inside the JSON must stay plain data and not be taken for a reference to
    // standard input. The line break inside the body is kept, while the one after its closing
    // brace is missing from the expected packet.
    const std::string body = "{\"list\": [1, 2],\n \"s\": \"@-\"}\n";
    const std::string bodyFile = WriteFile("body.json", body);
    const std::string expected = "{\"head\":\"zindle://notify/Show\",\"body\":{\"list\": [1, 2],\n \"s\": \"@-\"}}";
    // A plain "-" and "@-" both read standard input, and "@" with a path reads that file, so all
    // three calls have to give the same packet.
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Show", "--body", "-"}, bodyFile)),
              (std::vector<std::string>{expected}));
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Show", "--body", "@-"}, bodyFile)),
              (std::vector<std::string>{expected}));
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "Show", "--body", "@" + bodyFile})),
              (std::vector<std::string>{expected}));
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler=Show", "--body= []"})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Show\",\"body\":[]}"}));
    // After "--" everything is TEXT; a lone "-" is TEXT anyway.
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"-", "--", "--check", "-q"})),
              (std::vector<std::string>{"-", "--check", "-q"}));
    ChannelDestroy(server);
}

// The number inside counts as a level of its own: Nested(2) is "[[1]]", with 3 levels.
std::string Nested(int levels, const std::string& inner = "1") {
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

// Builds the exact bytes that kesp-send makes from --handler A and a body, so it serves both as
// input for --check and as the expected packet.
std::string Note(const std::string& body) { return "{\"head\":\"zindle://notify/A\",\"body\":" + body + "}"; }

// What --check lets through and what it refuses, with its reason; a refusal
// sends nothing. The host reads with json-c's default nesting limit of 32
// levels, where every value on the way in counts: the notification object,
// each array, and the innermost number.
TEST_F(KespSendTool, CheckAcceptsWhatTheHostReadsAndSaysWhyItRefuses) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // The first text uses all 32 levels: the object, 30 arrays and the number. The others show how
    // lenient the check is: text after the object, words before the address in the head, single
    // quotes and a trailing comma all pass. Of two heads the last one counts, as the first names
    // no handler and would be refused alone.
    for (const std::string& accepted : {
             Note(Nested(30)),
             Note("[1]") + " trailing text the host ignores",
             std::string("{\"head\":\"see zindle://notify/A\"}"),
             std::string("{\"head\":\"zindle://notify/\",\"head\":\"zindle://notify/Last\"}"),
             std::string("{'head':'zindle://notify/A',}"),
         }) {
        SCOPED_TRACE(accepted);
        // An accepted text is sent unchanged, including what follows the JSON value.
        EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--check", accepted})),
                  (std::vector<std::string>{accepted}));
    }
    // One array more than the accepted case: 1 object + 31 arrays + 1 number = 33 levels.
    const std::string deep = Note(Nested(31));
    // The byte positions can be counted from the text: the head member with its opening brace
    // takes 27 bytes and the comma with the body's name 8, so a body begins at byte 36. The bad
    // "q" follows a quote and a backslash, which puts it at byte 38.
    struct Case {
        std::string text, reason;
    } refused[] = {
        {deep, "nested deeper than 32 levels, the most the host reads"},
        {"<a/>", "the packet is not JSON: unexpected '<' at byte 1"},
        {"not json", "the packet is not JSON: unexpected 'n' at byte 1"},
        {"{\"head\":\"zindle://notify/A\",\"body\":tru}", "the packet is not JSON: unexpected 't' at byte 36"},
        {"{\"head\":\"zindle://notify/A\",\"body\":\"\\q\"}", "the packet is not JSON: unexpected 'q' at byte 38; a bad escape sequence in a string"},
        {"{\"head\":\"zindle://notify/A\"\x01}", "the packet is not JSON: unexpected byte 0x01 at byte 28; expected ',' or '}' after a member's value"},
        {"{\"head\":\"zindle://notify/A\",\"body\":[1", "not JSON: the text ends before the JSON value does"},
        {"[{\"head\":\"zindle://notify/A\"}]", "the packet is an array, not a JSON object"},
        {"{\"body\":1}", "no \"head\" member"},
        {"{\"head\":7}", "the \"head\" is a number"},
        {"{\"head\":\"zindle://other/A\"}", "does not start with zindle://notify/"},
        {"{\"head\":\"zindle://notify/\"}", "names no handler"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.text);
        const std::string file = WriteFile("refused.json", c.text);
        // The same text is given as an argument and through a file, because both ways have to end
        // in the same refusal and the same status 3.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", c.text},
                                                     std::vector<std::string>{"--check", "--file", file}}) {
            ProgramResult run = RunProgram(KespSend(), args);
            EXPECT_EQ(run.status, 3) << run.err;
            EXPECT_NE(run.err.find(" refused by --check: "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        }
    }
    // A --body whose notification would be one level too deep.
    for (int levels : {31, 32}) {
        // A body given with --handler is checked without --check. The notification object takes
        // one of the 32 levels, which leaves 31: Nested(31) has 32 levels with its number, so it
        // would fit alone but not inside the notification.
        ProgramResult body = RunProgram(KespSend(), {"--handler", "A", "--body", Nested(levels)});
        EXPECT_EQ(body.status, 3);
        EXPECT_NE(body.err.find("so it may be nested at most 31 levels"), std::string::npos) << body.err;
    }
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {"--handler", "A", "--body", Nested(30)})),
              (std::vector<std::string>{Note(Nested(30))}));
    // Without --check the packet goes as it is.
    EXPECT_EQ(Texts(SendAndCollect(server, KespSend(), {deep})), (std::vector<std::string>{deep}));
    // Nothing refused reached the server: the next packet is a marker.
    ASSERT_EQ(RunProgram(KespSend(), {"marker"}).status, 0);
    Received r = Next(server);
    ASSERT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_EQ(r.bytes, "marker");
    ChannelDestroy(server);
}

// --lines --check sends the lines before a refused one and stops there.
TEST_F(KespSendTool, CheckedLinesStopAtTheFirstRefusal) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // The third line is refused for its numeric head. The fourth is valid, so its absence from the
    // received packets shows that the tool stopped and did not just skip a line.
    const std::string input = WriteFile("lines", Note("1") + "\n" + Note("2") + "\r\n{\"head\":1}\n" + Note("4") + "\n");
    ProgramResult run = RunProgram(KespSend(), {"--lines", "--check"}, input);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("line 3 refused by --check: the \"head\" is a number"), std::string::npos) << run.err;
    std::vector<std::string> got;
    for (Received r = Next(server); r.code == KESP_EVENT_PACKET; r = Next(server)) got.push_back(r.bytes);
    EXPECT_EQ(got, (std::vector<std::string>{Note("1"), Note("2")}));
    ChannelDestroy(server);
}

// A host that stopped reading: the server channel exists but nobody waits
// on it, so nothing is read from its sockets. Without --timeout the send
// would block for ever.
TEST_F(KespSendTool, TimeoutEndsASendTheHostDoesNotRead) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    // 8 MiB is below the packet limit, so the tool accepts the file, but it is more than the
    // connection takes in while nobody reads, so the send blocks.
    const std::string big = WriteFile("big", std::string(8u << 20, 'x'));
    ProgramResult run = RunProgram(KespSend(), {"--timeout", "0.5", "--file", big});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find("kesp-send: gave up after 0.5 s: "), std::string::npos) << run.err;
    ProgramResult quiet = RunProgram(KespSend(), {"--quiet", "--timeout", "0.5", "--file", big});
    EXPECT_EQ(quiet.status, 4);
    EXPECT_EQ(quiet.err, "");
    ChannelDestroy(server);
}

// --wait: kesp-send starts before the server and sends once it is there.
TEST_F(KespSendTool, WaitConnectsToAServerThatStartsLater) {
    pid_t sender = Fork([] {
        // execl takes its arguments through an ellipsis, where no conversion to a pointer type
        // takes place, so the closing null has to be cast to char*.
        execl(KespSend().c_str(), "kesp-send", "--wait", "30", "late", static_cast<char*>(nullptr));
        return 127;
    });
    // The server comes up a while after the sender started trying.
    usleep(300 * 1000);
    // The sleep before this only makes it likely that the sender has already failed to connect at
    // least once. If the sender starts late, it finds the server at once and the result is the
    // same.
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    Received r = Next(server);
    EXPECT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_EQ(r.bytes, "late");
    EXPECT_EQ(WaitChild(sender), 0);
    ChannelDestroy(server);
}

#ifdef KESP_EXAMPLE_PEER
TEST_F(KespSendTool, ExamplePeerSendsOneNotification) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    EXPECT_EQ(Texts(SendAndCollect(server, KESP_EXAMPLE_PEER, {"Show", "{\"n\":1}"})),
              (std::vector<std::string>{"{\"head\":\"zindle://notify/Show\",\"body\":{\"n\":1}}"}));
    // The server has to be gone before the next run, which checks what the peer reports when
    // nothing is listening.
    ChannelDestroy(server);
    ProgramResult none = RunProgram(KESP_EXAMPLE_PEER, {"Show", "1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("nothing is listening on channel 33"), std::string::npos) << none.err;
    // A missing argument is a usage error, not a success.
    ProgramResult missing = RunProgram(KESP_EXAMPLE_PEER, {"Show"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("Usage: "), std::string::npos) << missing.err;
    EXPECT_EQ(RunProgram(KESP_EXAMPLE_PEER, {"--version"}).out, "kesp-example-peer " VESKA_VERSION "\n");
}
#endif

// Many lines through several reads of 64 KiB and more: each arrives once, in
// order, with its line end taken off, also where a "\r\n" or an empty line
// is split by the end of a read (the first read of a file ends at 65536
// bytes; a line that fills the buffer makes it grow).
TEST_F(KespSendLines, LinesArriveOnceAndInOrderAcrossReads) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::string many;
    for (int i = 0; i < 200000; ++i) {
        // The lengths vary by 0 to 189 dots, so line ends fall on many different positions within
        // the reads. For i = 33 there are 81 dots (1221 modulo 190), then "\r\n" because 33 is
        // divisible by 3, then an empty line ended by "\n" because 33 is an odd multiple of 11.
        many += "line " + std::to_string(i) + std::string(static_cast<size_t>(i * 37 % 190), '.');
        many += i % 3 == 0 ? "\r\n" : "\n";
        if (i % 11 == 0) many += i % 2 ? "\n" : "\r\n";
    }
    // The lengths place a certain byte at the end of the first 65536: 65535 letters and a "\r"
    // leave the "\n" to the next read, and "a\n" with 65533 letters and a "\r" does the same after
    // a line has already been taken. With 65534 letters, two of the three "\n" fall into the first
    // read. Changing a length by one moves the split and the case no longer tests it.
    const struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"200000 lines of many lengths", many},
        {"\\r\\n split by the end of a full buffer", std::string(65535, 'a') + "\r\nnext\r\n\nlast"},
        {"\\r\\n split after taken lines", "a\n" + std::string(65533, 'b') + "\r\n\n\r\nlast\n"},
        {"empty lines on both sides of the end of a read", std::string(65534, 'c') + "\n\n\nafter\n"},
        {"a line end at the end of a read", std::string(65535, 'd') + "\nnext"},
        {"a line longer than two reads", "x\n" + std::string(200000, 'e') + "\r\ny\n"},
        {"a last line with a \\r", "x\ny\r"},
        {"only line ends", "\n\r\n\n"},
        {"nothing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinesRun run = SendLines(server, {}, WriteFile("input", c.input));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> expected = SplitLines(c.input);
        // The sizes have to agree before the loop, which indexes both lists. The loop stops at the
        // first difference, since one lost line would make nearly all later ones differ.
        ASSERT_EQ(run.packets.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(run.packets[i], expected[i]) << "line " << i + 1;
    }
    ChannelDestroy(server);
}

// Interactive input: each line goes out as soon as it is complete, without
// waiting for more input, and a partial line waits for its end. --timeout
// covers the sends only, not the pauses of the input.
TEST_F(KespSendLines, ALineGoesOutBeforeMoreInputComes) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    pid_t child = Fork([&] {
        // The child must give up its copy of the write end. Otherwise kesp-send would hold its own
        // standard input open and never see the end of input after the parent closes its side.
        close(input[1]);
        if (dup2(input[0], 0) < 0) return 126;
        execl(KespSend().c_str(), "kesp-send", "--lines", "--timeout", "0.3", static_cast<char*>(nullptr));
        return 127;
    });
    close(input[0]);
    // The lambda hides the system call of the same name, hence the "::" inside. A failed ASSERT in
    // it leaves only the lambda, not the test.
    const auto write = [&](const std::string& bytes) {
        ASSERT_EQ(::write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    for (const char* line : {"first", "second", ""}) {
        write(std::string(line) + "\n");
        Received r = Next(server);
        ASSERT_EQ(r.code, KESP_EVENT_PACKET) << line;
        EXPECT_EQ(r.bytes, line);
        // The pause of 0.4 s is longer than the --timeout of 0.3 s, so a timeout that also ran
        // while waiting for input would end the program before the next line.
        usleep(400 * 1000);
    }
    write("par");
    EXPECT_EQ(ChannelWaitForEvent(server, 300), KESP_EVENT_TIMEOUT) << "a partial line was sent";
    // One write completes the pending line and starts another, so the tool has to join "par" with
    // "tial" and still hold back "last".
    write("tial\r\nlast");
    Received partial = Next(server);
    ASSERT_EQ(partial.code, KESP_EVENT_PACKET);
    EXPECT_EQ(partial.bytes, "partial");
    // This closes the last write end of the pipe. The end of input completes "last", which has had
    // no line end, and then lets the program finish.
    close(input[1]);
    Received last = Next(server);
    ASSERT_EQ(last.code, KESP_EVENT_PACKET);
    EXPECT_EQ(last.bytes, "last");
    EXPECT_EQ(Next(server).code, KESP_EVENT_DISCONNECT);
    EXPECT_EQ(WaitChild(child), 0);
    ChannelDestroy(server);
}

// A line above the packet limit in the middle of a read: the lines before
// it arrive, a line at exactly the limit among them, then kesp-send stops
// with status 1 and names the line. A failing read stops it the same way.
TEST_F(KespSendLines, ALineAboveTheLimitStopsAfterTheLinesBeforeIt) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    const std::string atLimit(KESP_MAX_PACKET_SIZE, 'L');
    const std::string above(KESP_MAX_PACKET_SIZE + 1, 'A');
    // Line ends do not count towards the limit: a line of exactly 16777216 bytes passes with "\n",
    // with "\r\n", and with a lone "\r" at the end of the input. One byte more stops the run, and
    // the lines after it are not sent.
    const struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> sent;
        int status;
        std::string message;
    } cases[] = {
        {"with \\n", "a\n" + atLimit + "\nc\n" + above + "\ne\n", {"a", atLimit, "c"}, 1,
         "kesp-send: line 4 is above the packet limit of 16777216 bytes\n"},
        {"with \\r\\n", atLimit + "\r\n" + above + "\r\nz\n", {atLimit}, 1,
         "kesp-send: line 2 is above the packet limit of 16777216 bytes\n"},
        {"as the last line", "x\n" + above, {"x"}, 1, "kesp-send: line 2 is above the packet limit of 16777216 bytes\n"},
        {"at the limit with a \\r at the end", "x\n" + atLimit + "\r", {"x", atLimit}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteFile("input", c.input);
        LinesRun run = SendLines(server, {}, path);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.message);
        ASSERT_EQ(run.packets.size(), c.sent.size());
        // EXPECT_TRUE on the comparison keeps a failure from printing two strings of up to 16 MiB,
        // as EXPECT_EQ would.
        for (size_t i = 0; i < c.sent.size(); ++i) EXPECT_TRUE(run.packets[i] == c.sent[i]) << "line " << i + 1;
        // --quiet may change only the error output: the status and the number of packets sent
        // before the stop have to stay the same.
        LinesRun quiet = SendLines(server, {"--quiet"}, path);
        EXPECT_EQ(quiet.status, c.status);
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(quiet.packets.size(), c.sent.size());
    }
    // Standard input that cannot be read: a directory.
    ProgramResult unreadable = RunProgram(KespSend(), {"--lines"}, dir.root());
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "kesp-send: cannot read standard input: Is a directory\n");
    // The tool had connected before its read failed, so the server sees the connection end without
    // a packet.
    EXPECT_EQ(Next(server).code, KESP_EVENT_DISCONNECT);
    ChannelDestroy(server);
}

// A host that stopped reading: --timeout ends the send of a batch of lines
// and says which lines it held.
TEST_F(KespSendLines, TimeoutEndsABatchTheHostDoesNotRead) {
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    std::string lines;
    // 100000 lines of 101 bytes are about 10 MB, far more than is taken in unread. The run uses
    // RunProgram and not SendLines, because SendLines would read the packets and let the batch
    // finish.
    for (int i = 0; i < 100000; ++i) lines += std::string(100, 'x') + "\n";
    const std::string input = WriteFile("lines", lines);
    ProgramResult run = RunProgram(KespSend(), {"--lines", "--timeout", "0.3"}, input);
    EXPECT_EQ(run.status, 4) << run.err;
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message. The line numbers that follow depend on how much was sent before the block and are
    // left open.
    EXPECT_EQ(run.err.rfind("kesp-send: gave up after 0.3 s: sending lines ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(" to channel 33 did not finish (the host is not reading); some of them and anything "
                           "after them were not sent\n"),
              std::string::npos)
        << run.err;
    ChannelDestroy(server);
}

}  // namespace

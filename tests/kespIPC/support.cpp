#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesptest {

TempIpcDir::TempIpcDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kesp-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (!made) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    ipc_ = root_ + "/ipc";
    setenv("KESP_IPC_DIR", ipc_.c_str(), 1);
}

TempIpcDir::~TempIpcDir() {
    std::error_code ec;
    // Without owner rights on the directory, remove_all could not list or delete its entries.
    // Errors go to ec, so a directory that was not created does not make the destructor throw.
    std::filesystem::permissions(ipc_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
    unsetenv("KESP_IPC_DIR");
}

std::string TempIpcDir::SocketPath(uint32_t number) const {
    return ipc_ + "/channel-" + std::to_string(number) + ".sock";
}

Received Next(ChannelHandle server, uint32_t timeoutMs) {
    Received r;
    r.code = ChannelWaitForEvent(server, timeoutMs);
    if (r.code == KESP_EVENT_PACKET) {
        SharePacket* p = ChannelGetRecvPacket(server);
        EXPECT_NE(p, nullptr) << "an announced packet must be there";
        if (p) {
            // Copied by length, so NUL bytes inside the payload survive. All fields are taken
            // before DestroySharePacket.
            r.bytes.assign(p->text, p->length);
            r.isText = p->isText != 0;
            r.nulTerminated = p->text[p->length] == '\0';
            r.sequence = p->sequence;
            r.pid = p->senderPid;
            r.peerId = p->peerId;
            DestroySharePacket(p);
        }
    } else if (r.code == KESP_EVENT_DISCONNECT) {
        EXPECT_TRUE(ChannelGetDisconnect(server, &r.record)) << "an announced disconnect must be there";
        r.pid = r.record.pid;
        r.peerId = r.record.peerId;
    }
    return r;
}

ServerReading::ServerReading(ChannelHandle server)
    : server_(server), thread_([this] {
          while (!stop_ && ChannelWaitForEvent(server_, 50) != KESP_EVENT_CLOSED) {
          }
      }) {}

void ServerReading::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

RawPeer::RawPeer(const std::string& socketPath) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(errno);
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error instead of a signal that would end the test process.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "raw write failed: " << std::strerror(errno);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void RawPeer::Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting to -1 lets the destructor run after an explicit Close without closing a reused
    // descriptor number.
    fd_ = -1;
}

static std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string Hello(uint32_t version) { return "KESP" + U32(version); }
std::string FrameHeader(uint32_t length, uint32_t flags) { return U32(length) + U32(flags); }
std::string Frame(const std::string& bytes, bool text) {
    return FrameHeader(static_cast<uint32_t>(bytes.size()), text ? 1u : 0u) + bytes;
}

pid_t Fork(const std::function<int()>& body) {
    // Output still buffered at the fork would exist in both processes and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& stdinFile) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read would not report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        return result;
    }
    // Both pipes are drained together, because a program blocked on a full stderr pipe would stall
    // a reader waiting on stdout.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    result.status = WaitChild(pid);
    return result;
}

std::string BuildDir() {
    const char* dir = std::getenv("VESKA_BUILD_DIR");
    return dir ? dir : ".";
}

}  // namespace kesptest

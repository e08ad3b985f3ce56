// Unix transport: one Unix domain stream socket per channel number in a
// per-user directory, a lock file that marks the live server, epoll for
// waiting and an eventfd for waking the waiting thread.
#include "../transport.h"

#include "../frame.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kesp {
namespace {

// Peer ids come from a 32-bit counter, so these two topmost 64-bit values can never collide with a
// peer's key in the epoll set.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr uint64_t kListenKey = ~uint64_t{0} - 1;

std::string Errno(int err) { return std::strerror(err); }

// $KESP_IPC_DIR, else $XDG_RUNTIME_DIR/kesp-ipc, else /tmp/kesp-ipc-<uid>.
std::string ChannelDirectory() {
    // A variable that is set but empty counts as unset. Trailing slashes are cut, so "/run/x//"
    // becomes "/run/x" while "/" stays; with a slash at the end, the lstat in CheckDirectory would
    // follow a symbolic link instead of seeing it.
    std::string dir;
    const char* own = std::getenv("KESP_IPC_DIR");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (own && *own)
        dir = own;
    else if (xdg && *xdg)
        dir = std::string(xdg) + "/kesp-ipc";
    else
        dir = "/tmp/kesp-ipc-" + std::to_string(geteuid());
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string SocketPath(const std::string& dir, uint32_t number) {
    return dir + "/channel-" + std::to_string(number) + ".sock";
}

std::string LockPath(const std::string& dir, uint32_t number) {
    return dir + "/channel-" + std::to_string(number) + ".lock";
}

// Missing is kept apart from Unusable because a client reports a missing directory as a channel
// without a server, not as a setup error.
enum class DirState { Usable, Missing, Unusable };

// The directory must be a real directory (not a link) owned by this user with
// no access for group or others: only then can nobody else plant or watch the
// channel sockets.
DirState CheckDirectory(const std::string& dir, std::string* error) {
    struct stat st;
    // lstat looks at the path itself, where stat would report the target of a link and hide the
    // link from the test below.
    if (lstat(dir.c_str(), &st) != 0) {
        // Saved first, since building the message may change errno before the return tests it.
        int err = errno;
        *error = "cannot use channel directory " + dir + ": " + Errno(err);
        return err == ENOENT ? DirState::Missing : DirState::Unusable;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = "channel directory " + dir + " is a symbolic link; it must be a real directory";
        return DirState::Unusable;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "channel directory " + dir + " is not a directory";
        return DirState::Unusable;
    }
    if (st.st_uid != geteuid()) {
        *error = "channel directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                 ", not to user " + std::to_string(geteuid());
        return DirState::Unusable;
    }
    // The mask keeps the six group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0
    // and passes.
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "channel directory " + dir + " has mode " + mode +
                 "; it must give no access to group or others (0700)";
        return DirState::Unusable;
    }
    return DirState::Usable;
}

bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The path must fit with its terminating NUL, so a length equal to the size of sun_path is
    // already too long. Cutting it short would name a different socket.
    if (path.size() >= sizeof addr->sun_path) {
        *error = "socket path " + path + " is too long for a Unix socket";
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- server

struct ServerTransport::Impl {
    std::string socketPath;
    // For each descriptor here -1 means not open, which lets the destructor clean up after an Open
    // that failed at any step.
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::mutex publishMutex;  // guards lockFd
    int lockFd = -1;
    uint32_t nextPeer = 1;
    // Maps peer ids to their connected sockets. The server uses it only from the thread that
    // currently does the reading, so it has no lock, unlike lockFd.
    std::unordered_map<PeerId, int> peers;

    ~Impl() {
        for (auto& p : peers) close(p.second);
        if (listenFd >= 0) close(listenFd);
        if (epollFd >= 0) close(epollFd);
        if (wakeFd >= 0) close(wakeFd);
        if (lockFd >= 0) close(lockFd);
    }

    void AcceptAll(WaitResult* out) {
        // Takes every waiting connection until accept4 would block. An interrupted call or a
        // connection aborted before it was accepted says nothing about the next one, so the loop
        // goes on.
        for (;;) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // EAGAIN, or out of descriptors: retried on the next wait
            }
            ucred cred;
            socklen_t len = sizeof cred;
            // The kernel supplies these credentials, so a peer cannot choose them. They also
            // provide the pid and uid that later mark the peer's packets.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
                cred.uid != geteuid()) {
                close(fd);  // not one of ours: dropped without a trace
                continue;
            }
            PeerId id = nextPeer++;
            // Id 0 is never handed out: when the counter wraps after 4294967295 it restarts at 1.
            if (nextPeer == 0) nextPeer = 1;
            epoll_event ev{};
            // Without EPOLLET the watch is level-triggered, so a peer with unread bytes is
            // reported again by the next wait. The server relies on this when it stops a pass
            // early because its queue is full.
            ev.events = EPOLLIN;
            ev.data.u64 = id;
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                continue;
            }
            peers.emplace(id, fd);
            // The new peer's own bytes are reported by a later wait, by which time the server has
            // set up its reading state from this entry.
            out->arrived.push_back(PeerInfo{id, static_cast<int32_t>(cred.pid), cred.uid});
        }
    }

    void DrainWake() {
        uint64_t v;
        // One read resets the eventfd counter to zero, so any number of earlier wakes ends just
        // one wait. The next read fails because the descriptor is non-blocking, and that ends the
        // loop.
        while (read(wakeFd, &v, sizeof v) == sizeof v) {
        }
    }
};

ServerTransport::ServerTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Removes the socket file and gives up the lock if Close has not done so; the remaining
// descriptors are closed by the destructor of Impl.
ServerTransport::~ServerTransport() { Unpublish(); }

std::unique_ptr<ServerTransport> ServerTransport::Open(uint32_t number, std::string* error) {
    std::string dir = ChannelDirectory();
    // An existing directory is fine here, as its owner and mode are checked next. Only the last
    // path component is created, so the parent must exist.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create channel directory " + dir + ": " + Errno(errno);
        return nullptr;
    }
    if (CheckDirectory(dir, error) != DirState::Usable) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->socketPath = SocketPath(dir, number);
    sockaddr_un addr;
    if (!FillAddress(impl->socketPath, &addr, error)) return nullptr;

    // The lock file is held for the life of the server: a live server keeps
    // the number, and a server that died releases it with its descriptors,
    // so whoever gets the lock may replace a socket file left behind.
    std::string lockPath = LockPath(dir, number);
    // O_CLOEXEC keeps a program started by the host from inheriting the descriptor and holding the
    // lock after this server is gone. The lock file itself is never deleted: otherwise two servers
    // could each lock a different file under the same name.
    impl->lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->lockFd < 0) {
        *error = "cannot open lock file " + lockPath + ": " + Errno(errno);
        return nullptr;
    }
    // The lock belongs to this open descriptor, not to the process, so a second Open of the same
    // number fails even within one process. It fails at once and before the unlink below, leaving
    // the live server's socket alone.
    if (flock(impl->lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            *error = "channel " + std::to_string(number) + " is already served by another server at " +
                     impl->socketPath;
        else
            *error = "cannot lock " + lockPath + ": " + Errno(errno);
        return nullptr;
    }
    // bind refuses a path that already exists, so a leftover socket has to go first; having none
    // is the normal case.
    if (unlink(impl->socketPath.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove old socket " + impl->socketPath + ": " + Errno(errno);
        return nullptr;
    }

    impl->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listenFd < 0) {
        *error = "cannot create socket: " + Errno(errno);
        return nullptr;
    }
    // From here on the socket file exists, so each later failure unlinks it before returning. The
    // lock is still held at that point, because impl releases it only on return.
    if (bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot bind " + impl->socketPath + ": " + Errno(errno);
        return nullptr;
    }
    chmod(impl->socketPath.c_str(), 0600);
    if (listen(impl->listenFd, SOMAXCONN) != 0) {
        *error = "cannot listen on " + impl->socketPath + ": " + Errno(errno);
        unlink(impl->socketPath.c_str());
        return nullptr;
    }
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (impl->wakeFd < 0 || impl->epollFd < 0) {
        *error = "cannot create event descriptors: " + Errno(errno);
        unlink(impl->socketPath.c_str());
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    bool ok = epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->wakeFd, &ev) == 0;
    ev.data.u64 = kListenKey;
    ok = ok && epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->listenFd, &ev) == 0;
    if (!ok) {
        *error = "cannot watch descriptors: " + Errno(errno);
        unlink(impl->socketPath.c_str());
        return nullptr;
    }
    return std::unique_ptr<ServerTransport>(new ServerTransport(std::move(impl)));
}

// Fills out with new and readable peers; both lists stay empty after a time-out, a wake or an
// interrupted wait, and the server then works out the remaining time itself.
void ServerTransport::Wait(int timeoutMs, bool watchPeers, WaitResult* out) {
    out->arrived.clear();
    out->readable.clear();
    if (!watchPeers) {
        // With the queue full only the wake descriptor is polled. Unread peers would make
        // epoll_wait return at once, and the server would spin until packets are taken.
        pollfd p{impl_->wakeFd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) > 0) impl_->DrainWake();
        return;
    }
    epoll_event events[64];
    // At most 64 events are taken per call; descriptors still ready after that show up in the next
    // one.
    int n = epoll_wait(impl_->epollFd, events, 64, timeoutMs);
    for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey)
            impl_->DrainWake();
        else if (key == kListenKey)
            impl_->AcceptAll(out);
        else
            out->readable.push_back(static_cast<PeerId>(key));
    }
}

// Makes one successful read at most, so *got may be less than size. size must not be 0, because a
// read of 0 bytes is reported as the end of the connection.
ReadStatus ServerTransport::Read(PeerId peer, void* buffer, size_t size, size_t* got) {
    *got = 0;
    auto it = impl_->peers.find(peer);
    if (it == impl_->peers.end()) return ReadStatus::Failed;
    for (;;) {
        ssize_t n = read(it->second, buffer, size);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return ReadStatus::Data;
        }
        if (n == 0) return ReadStatus::End;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::WouldBlock;
        return ReadStatus::Failed;
    }
}

// An unknown id is ignored, so closing a peer twice does no harm.
void ServerTransport::ClosePeer(PeerId peer) {
    auto it = impl_->peers.find(peer);
    if (it == impl_->peers.end()) return;
    epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, it->second, nullptr);
    close(it->second);
    impl_->peers.erase(it);
}

void ServerTransport::CloseConnections() {
    for (auto& p : impl_->peers) close(p.second);  // closing also leaves the epoll set
    impl_->peers.clear();
    if (impl_->listenFd >= 0) close(impl_->listenFd);
    // Reset so that the destructor does not close the number again after the process has reused
    // it. The wake descriptor stays open, since other threads may still call Wake.
    impl_->listenFd = -1;
}

// May run on any thread. The count stays in the eventfd until it is drained, so a wake sent just
// before the reader starts waiting is not lost.
void ServerTransport::Wake() {
    uint64_t one = 1;
    ssize_t r = write(impl_->wakeFd, &one, sizeof one);
    (void)r;  // a full counter already wakes the waiter
}

void ServerTransport::Unpublish() {
    std::lock_guard<std::mutex> lock(impl_->publishMutex);
    // Close and the destructor both come here; a released lock marks the work as done and makes
    // the second call return.
    if (impl_->lockFd < 0) return;
    // Remove the name while still holding the lock, so the socket of a
    // server that takes the number next is never removed.
    unlink(impl_->socketPath.c_str());
    // Closing the descriptor releases the lock.
    close(impl_->lockFd);
    impl_->lockFd = -1;
}

// ---------------------------------------------------------------- client

struct ClientTransport::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) close(fd);
    }
};

ClientTransport::ClientTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTransport::~ClientTransport() = default;

std::unique_ptr<ClientTransport> ClientTransport::Connect(uint32_t number, std::string* error) {
    std::string dir = ChannelDirectory();
    std::string path = SocketPath(dir, number);
    std::string nothing = "nothing is listening on channel " + std::to_string(number) + " at " + path;
    // Checked before connecting, so the client never talks to a socket in a directory that other
    // users could write to.
    switch (CheckDirectory(dir, error)) {
        case DirState::Missing: *error = nothing; return nullptr;
        case DirState::Unusable: return nullptr;
        case DirState::Usable: break;
    }
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error)) return nullptr;

    auto impl = std::make_unique<Impl>();
    // Unlike the server's sockets this one blocks: when the server stops reading and the kernel
    // buffers fill up, the sender waits in sendmsg.
    impl->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) {
        *error = "cannot create socket: " + Errno(errno);
        return nullptr;
    }
    if (connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        // A refused connection means the socket file is there but nobody listens on it, as after a
        // server that died.
        if (err == ENOENT || err == ECONNREFUSED)
            *error = nothing;
        else
            *error = "cannot connect to channel " + std::to_string(number) + " at " + path + ": " + Errno(err);
        return nullptr;
    }
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(impl->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        *error = "the server of channel " + std::to_string(number) + " at " + path +
                 " does not belong to this user";
        return nullptr;
    }
    std::unique_ptr<ClientTransport> client(new ClientTransport(std::move(impl)));
    // The server expects these bytes before the first packet header and drops a peer whose magic
    // or version differs, so they are sent before the caller gets the client.
    unsigned char hello[kHelloSize];
    PutU32(hello, kHelloMagic);
    PutU32(hello + 4, kProtocolVersion);
    if (!client->WriteAll(hello, sizeof hello, nullptr, 0, error)) return nullptr;
    return client;
}

// Sends a and then b completely, or returns false, possibly after part of them has gone out. Two
// parts let a header and its data leave in one call without being copied together.
bool ClientTransport::WriteAll(const void* a, size_t aSize, const void* b, size_t bSize, std::string* error) {
    iovec iov[2] = {{const_cast<void*>(a), aSize}, {const_cast<void*>(b), bSize}};
    int first = 0;
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = static_cast<size_t>(2 - first);
        // MSG_NOSIGNAL turns a closed connection into EPIPE; the default SIGPIPE would end the
        // host process.
        ssize_t n = sendmsg(impl_->fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE || errno == ECONNRESET)
                *error = "the server closed the connection";
            else
                *error = std::string("cannot send: ") + Errno(errno);
            return false;
        }
        size_t done = static_cast<size_t>(n);
        // Skips the parts that went out whole and moves into the one cut short. With parts of 8
        // and 100 bytes and 50 sent, the first uses up 8, and the second advances by 42 with 58
        // left. An empty second part is passed over here too.
        while (first < 2 && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            iov[first].iov_len = 0;
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    // The bytes are now with the kernel; the server may not have read them yet.
    return true;
}

// Shuts down without closing: a sender blocked in sendmsg returns with an error, and the
// descriptor number cannot be reused while that thread still holds it.
void ClientTransport::Shutdown() { shutdown(impl_->fd, SHUT_RDWR); }

}  // namespace kesp

// Unix transport: one Unix domain stream socket per channel number in a
// per-user directory, a lock file that marks the live server, epoll for
// waiting and an eventfd for waking the waiting thread.
#include "../transport.h"

#include "../frame.h"
#include "thread_annotations.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kesp {
namespace {

// Carries a channel over Unix stream sockets, for both the serving and the connecting side.
// Opening a server checks the directory, takes a lock file and only then binds the socket path;
// its Wait collects events from one epoll set, accepts and greets peers of the same user and
// reports which ones to Read. A client makes the same directory and user checks, sends a hello and
// interprets the greeting, which may come as late as its first sends. Server state belongs to the
// waiting thread, apart from waking, which goes through an eventfd, and unpublishing, which takes
// a mutex.
constexpr uint64_t kWakeKey = ~uint64_t{0};
// Peer ids are 32 bits wide and are stored as the epoll key as they are, so the two topmost 64-bit
// values cannot collide with one.
constexpr uint64_t kListenKey = ~uint64_t{0} - 1;

std::string Errno(int err) { return std::strerror(err); }

// The channel directory and where it came from, for messages that tell a
// user how to make both sides meet in the same place.
struct ChannelDir {
    std::string path;
    std::string source;  // "from KESP_IPC_DIR", ...
};

// $KESP_IPC_DIR, else $XDG_RUNTIME_DIR/kesp-ipc, else /tmp/kesp-ipc-<uid>.
ChannelDir ChannelDirectory() {
    ChannelDir dir;
    const char* own = std::getenv("KESP_IPC_DIR");
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (own && *own) {
        dir.path = own;
        dir.source = "the directory comes from KESP_IPC_DIR";
    } else if (xdg && *xdg) {
        dir.path = std::string(xdg) + "/kesp-ipc";
        dir.source = "the directory comes from XDG_RUNTIME_DIR, as KESP_IPC_DIR is not set";
    } else {
        dir.path = "/tmp/kesp-ipc-" + std::to_string(geteuid());
        dir.source = "the default directory, as neither KESP_IPC_DIR nor XDG_RUNTIME_DIR is set";
    }
    while (dir.path.size() > 1 && dir.path.back() == '/') dir.path.pop_back();
    return dir;
}

// What to do when the two sides did not meet.
const char kMeetAdvice[] = "start the host first, or give the host and this program the same KESP_IPC_DIR";

std::string SocketPath(const std::string& dir, uint32_t number) {
    return dir + "/channel-" + std::to_string(number) + ".sock";
}

std::string LockPath(const std::string& dir, uint32_t number) {
    return dir + "/channel-" + std::to_string(number) + ".lock";
}

// Missing is kept apart from Unusable for the client: no directory means that no server has
// published there, which Connect reports as nothing listening. Open goes on only with Usable.
enum class DirState { Usable, Missing, Unusable };

// The directory must be a real directory (not a link) owned by this user with
// no access for group or others: only then can nobody else plant or watch the
// channel sockets.
DirState CheckDirectory(const ChannelDir& where, Failure* error) {
    const std::string& dir = where.path;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        int err = errno;
        error->Set(err == ENOENT ? KESP_ERROR_NOT_LISTENING : KESP_ERROR_DIRECTORY,
                   "cannot use channel directory " + dir + ": " + Errno(err));
        return err == ENOENT ? DirState::Missing : DirState::Unusable;
    }
    if (S_ISLNK(st.st_mode)) {
        error->Set(KESP_ERROR_DIRECTORY, "channel directory " + dir + " is a symbolic link; it must be a real directory");
        return DirState::Unusable;
    }
    if (!S_ISDIR(st.st_mode)) {
        error->Set(KESP_ERROR_DIRECTORY, "channel directory " + dir + " is not a directory");
        return DirState::Unusable;
    }
    if (st.st_uid != geteuid()) {
        error->Set(KESP_ERROR_DIRECTORY, "channel directory " + dir + " belongs to user " +
                                             std::to_string(st.st_uid) + ", not to user " +
                                             std::to_string(geteuid()) + " (" + where.source +
                                             "); run both sides as the same user, or set KESP_IPC_DIR to a "
                                             "directory of your own");
        return DirState::Unusable;
    }
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error->Set(KESP_ERROR_DIRECTORY, "channel directory " + dir + " has mode " + mode +
                                             "; it must give no access to group or others (0700)");
        return DirState::Unusable;
    }
    return DirState::Usable;
}

bool FillAddress(const std::string& path, sockaddr_un* addr, Failure* error) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Equal length is refused as well, since the copy below includes the terminating zero: a
    // sun_path of 108 bytes takes paths of up to 107 characters.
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
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    int reserveFd = -1;  // spent to accept and refuse a peer at the descriptor limit
    bool listenPaused = false;  // out of descriptors and no reserve: the listener rests
    std::chrono::steady_clock::time_point listenResumes;
    veska::Mutex publishMutex;
    int lockFd GUARDED_BY(publishMutex) = -1;
    uint32_t nextPeer = 1;
    struct PeerFd {
        int fd;
        bool hungUp;  // its end has been seen: a short read does not drain it
        bool watchWrite = false;
    };
    std::unordered_map<PeerId, PeerFd> peers;
    std::vector<PeerId> again;  // read short after their end was seen: report once more

    // The lock file is held for the life of the server: a live server keeps
    // the number, and a server that died releases it with its descriptors,
    // so whoever gets the lock may replace a socket file left behind. (No
    // other thread sees the server yet; the lock keeps lockFd's one rule.)
    bool TakeNumber(const std::string& lockPath, uint32_t number, Failure* error) EXCLUDES(publishMutex) {
        veska::MutexLock lock(publishMutex);
        lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0) {
            *error = "cannot open lock file " + lockPath + ": " + Errno(errno);
            return false;
        }
        if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK)
            error->Set(KESP_ERROR_IN_USE, "channel " + std::to_string(number) +
                                              " is already served by another server at " + socketPath);
        else
            *error = "cannot lock " + lockPath + ": " + Errno(errno);
        return false;
    }

    // Also the cleanup of an Open that fails halfway: closing lockFd gives the number back. It
    // removes no socket file, so Open unlinks that itself on its failure paths after bind.
    ~Impl() {
        for (auto& p : peers) close(p.second.fd);
        for (int fd : {listenFd, epollFd, wakeFd, reserveFd, lockFd})
            if (fd >= 0) close(fd);
    }

    // Sends the magic and then a status, four bytes each, to accepted and refused peers alike;
    // CheckGreeting on the client side reads the same layout.
    static void Greet(int fd, uint32_t status) {
        unsigned char greeting[kGreetingSize];
        PutU32(greeting, kHelloMagic);
        PutU32(greeting + 4, status);
        // A fresh socket always has room for 8 bytes; a peer already gone
        // needs no greeting.
        ssize_t n = send(fd, greeting, sizeof greeting, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
    }

    void OpenReserve() {
        // Does nothing while a reserve is held, so it can be called again after a failed attempt.
        // A failure leaves -1, which RefuseOne takes as having no reserve.
        if (reserveFd < 0) reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // Out of descriptors: spend the reserve descriptor to accept the next
    // waiting peer and refuse it with a greeting that says why, so that the
    // backlog drains and the listening socket stops being readable. Returns
    // false when nobody is waiting. Without a reserve (or when it did not
    // help) the listener rests for a moment instead of spinning.
    bool RefuseOne() {
        // The preset error sends a call without a reserve down to PauseListening, as if accept had
        // failed for lack of descriptors.
        int fd = -1, err = EMFILE;
        if (reserveFd >= 0) {
            close(reserveFd);
            reserveFd = -1;
            fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Saved at once, because the calls that follow, OpenReserve among them, may change
            // errno.
            err = errno;
            if (fd >= 0) {
                Greet(fd, kGreetRefusedNoDescriptors);
                close(fd);
            }
            // Taken back only after the refused connection is closed, since that close is what
            // frees the slot again.
            OpenReserve();
        }
        if (fd >= 0) return true;
        if (err == EAGAIN || err == EWOULDBLOCK) return false;
        PauseListening();
        return false;
    }

    // The listener is watched level-triggered, so with a peer still queued each epoll_wait would
    // return immediately. Taking it out of the set for 100 ms prevents that; the peers stay in the
    // backlog meanwhile.
    void PauseListening() {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        listenPaused = true;
        listenResumes = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }

    // Returns the time-out to use with a resting listener, and resumes it
    // once its rest is over.
    int ListenTimeout(int timeoutMs) {
        if (!listenPaused) return timeoutMs;
        // Rounded up, so 0.3 ms left gives a wait of 1 ms and not a zero that would count as the
        // end of the rest.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(listenResumes - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = kListenKey;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);
            listenPaused = false;
            OpenReserve();
            return timeoutMs;
        }
        // The wait ends no later than the rest does: with 40 ms left, a time-out of -1 or 250
        // becomes 40, and one of 10 stays 10. Wait may therefore return early with nothing to
        // report, and a later call resumes the listener.
        return timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
    }

    // Accepts until the backlog is empty. A peer enters the map only after it has passed the user
    // check and joined the epoll set, so an id in `arrived` can be read and written at once.
    void AcceptAll(WaitResult* out) {
        for (;;) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Neither error says anything about the peers behind: a signal came in, or one
                // connection was gone before it could be accepted.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && RefuseOne()) continue;
                return;  // nobody else is waiting, or the listener rests
            }
            ucred cred;
            socklen_t len = sizeof cred;
            // The kernel recorded these credentials when the peer connected, so they do not depend
            // on anything the peer sends.
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
                cred.uid != geteuid()) {
                close(fd);  // not one of ours: dropped without a trace
                continue;
            }
            PeerId id = nextPeer++;
            // After id 4294967295 the counter wraps to 0 and is moved on to 1.
            if (nextPeer == 0) nextPeer = 1;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;  // reported once per arrival: see Wait
            ev.data.u64 = id;
            // Bytes that came before this call are not lost to edge triggering: adding a
            // descriptor that is already readable makes the next epoll_wait report it.
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                continue;
            }
            Greet(fd, kGreetAccepted);
            peers.emplace(id, PeerFd{fd, false});
            out->arrived.push_back(PeerInfo{id, static_cast<int32_t>(cred.pid), cred.uid});
        }
    }

    // One read of an eventfd returns the whole counter and sets it to zero, so several Wakes merge
    // into one; the next read fails with EAGAIN and ends the loop. Left undrained, the
    // level-triggered descriptor would end every later wait at once.
    void DrainWake() {
        uint64_t v;
        while (read(wakeFd, &v, sizeof v) == sizeof v) {
        }
    }
};

ServerTransport::ServerTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The name is removed first; the members, and with them the listening socket, go afterwards. The
// destructor has to stand where Impl is a complete type.
ServerTransport::~ServerTransport() { Unpublish(); }

std::unique_ptr<ServerTransport> ServerTransport::Open(uint32_t number, Failure* error) {
    const ChannelDir where = ChannelDirectory();
    const std::string& dir = where.path;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create channel directory " + dir + " (" + where.source + "): " + Errno(errno);
        return nullptr;
    }
    if (CheckDirectory(where, error) != DirState::Usable) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->socketPath = SocketPath(dir, number);
    sockaddr_un addr;
    if (!FillAddress(impl->socketPath, &addr, error)) return nullptr;

    if (!impl->TakeNumber(LockPath(dir, number), number, error)) return nullptr;
    if (unlink(impl->socketPath.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove old socket " + impl->socketPath + ": " + Errno(errno);
        return nullptr;
    }

    impl->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (impl->listenFd < 0) {
        *error = "cannot create socket: " + Errno(errno);
        return nullptr;
    }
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
    impl->OpenReserve();
    return std::unique_ptr<ServerTransport>(new ServerTransport(std::move(impl)));
}

// Makes one epoll_wait call and sorts its events by key. At most 64 are taken; the rest stay ready
// for the next call. An interrupted wait gives -1, skips the loop and returns like a time-out, so
// callers must accept an empty result.
void ServerTransport::Wait(int timeoutMs, WaitResult* out) {
    out->arrived.clear();
    out->readable.clear();
    // A peer whose end came with its last bytes must be read once more to
    // see the end: no new arrival would report it.
    out->readable.swap(impl_->again);
    epoll_event events[64];
    // With peers carried over from `again` the call only looks, so their end is not held up by a
    // quiet channel. A closed listener has no rest to observe, so the caller's time-out is used as
    // it is.
    const int wait = out->readable.empty() ? (impl_->listenFd < 0 ? timeoutMs : impl_->ListenTimeout(timeoutMs)) : 0;
    int n = epoll_wait(impl_->epollFd, events, 64, wait);
    for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
            impl_->DrainWake();
        } else if (key == kListenKey) {
            impl_->AcceptAll(out);
        } else {
            auto it = impl_->peers.find(static_cast<PeerId>(key));
            if (it == impl_->peers.end()) continue;
            const uint32_t what = events[i].events;
            // Noted before the peer is reported, so the Read that follows already knows that the
            // end is behind the bytes.
            if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) it->second.hungUp = true;
            if ((what & EPOLLOUT) && it->second.watchWrite) out->writable.push_back(it->first);
            // Hang-ups and errors count as readable because Read is where the caller learns of the
            // end. A peer that also came from `again` is listed twice.
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) out->readable.push_back(it->first);
        }
    }
}

// `size` must be above 0: a read of zero bytes returns 0, which would pass for the peer's end. An
// id that is not in the map gives Failed.
ReadStatus ServerTransport::Read(PeerId peer, void* buffer, size_t size, size_t* got) {
    *got = 0;
    auto it = impl_->peers.find(peer);
    if (it == impl_->peers.end()) return ReadStatus::Failed;
    for (;;) {
        ssize_t n = read(it->second.fd, buffer, size);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            // Example: a peer sends 100 bytes and closes, and one event reports both. A Read of
            // 4096 gives 100, so the caller stops reading; without this entry no further event
            // would come and the end would go unseen. The next Wait lists the peer again and the
            // Read after it returns End.
            if (*got < size && it->second.hungUp) impl_->again.push_back(peer);
            return ReadStatus::Data;
        }
        // A peer that closes without reading its greeting resets the
        // connection: that is an end like any other.
        if (n == 0 || errno == ECONNRESET) return ReadStatus::End;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::WouldBlock;
        return ReadStatus::Failed;
    }
}

// A full pipe is no failure: if 16 of 24 bytes fit, the result is true with *written at 16, and
// the caller keeps the other 8 for later. A broken connection gives false, and MSG_NOSIGNAL keeps
// it from raising SIGPIPE.
bool ServerTransport::Write(PeerId peer, const void* data, size_t size, size_t* written) {
    *written = 0;
    auto it = impl_->peers.find(peer);
    if (it == impl_->peers.end()) return false;
    while (*written < size) {
        ssize_t n = send(it->second.fd, static_cast<const char*>(data) + *written, size - *written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

bool ServerTransport::Writing(PeerId) { return false; }

void ServerTransport::WatchWritable(PeerId peer, bool on) {
    auto it = impl_->peers.find(peer);
    // An unchanged wish makes no system call, so repeated calls are cheap; it also avoids
    // re-arming the edge trigger for nothing.
    if (it == impl_->peers.end() || it->second.watchWrite == on) return;
    it->second.watchWrite = on;
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole mask, so the reading events must be named again. It also
    // checks readiness anew: a pipe that has room by now is reported by the next wait, though no
    // new edge follows.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? EPOLLOUT : 0u);
    ev.data.u64 = peer;
    epoll_ctl(impl_->epollFd, EPOLL_CTL_MOD, it->second.fd, &ev);
}

size_t ServerTransport::Pending(PeerId peer) {
    auto it = impl_->peers.find(peer);
    int bytes = 0;
    // An unknown peer and a failed query both give 0, the same as an empty socket.
    if (it == impl_->peers.end() || ioctl(it->second.fd, FIONREAD, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<size_t>(bytes);
}

void ServerTransport::StopReading(PeerId peer) {
    auto it = impl_->peers.find(peer);
    // Only the reading half is shut and the descriptor stays open, so Write goes on working. Bytes
    // already queued are still returned by Read, and the end comes after them.
    if (it != impl_->peers.end()) shutdown(it->second.fd, SHUT_RD);
}

void ServerTransport::CloseListener() {
    Unpublish();  // the number is free for another server at once
    // A second call, or one after CloseConnections, finds -1 and stops here. Wait checks for the
    // same -1, so it does not try to resume a listener that is gone.
    if (impl_->listenFd < 0) return;
    close(impl_->listenFd);  // closing also leaves the epoll set
    impl_->listenFd = -1;
    impl_->listenPaused = false;
}

// Removing the entry along with the descriptor makes a second call harmless: the id is no longer
// found, so a descriptor number reused since cannot be closed by mistake.
void ServerTransport::ClosePeer(PeerId peer) {
    auto it = impl_->peers.find(peer);
    if (it == impl_->peers.end()) return;
    epoll_ctl(impl_->epollFd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    impl_->peers.erase(it);
}

// The epoll set and the eventfd stay open, so Wait and Wake go on working. The name and the lock
// stay too, until Unpublish or the destructor; peers that try the name in between are refused.
void ServerTransport::CloseConnections() {
    for (auto& p : impl_->peers) close(p.second.fd);  // closing also leaves the epoll set
    impl_->peers.clear();
    // Left in place, these ids would be reported by the next Wait, which would also return without
    // waiting.
    impl_->again.clear();
    if (impl_->listenFd >= 0) close(impl_->listenFd);
    impl_->listenFd = -1;
    impl_->listenPaused = false;
}

// The eventfd keeps the count, so a Wake that comes before the wait begins is not lost: the next
// Wait returns at once. The descriptor lives as long as Impl, so the object must outlast its
// callers.
void ServerTransport::Wake() {
    uint64_t one = 1;
    ssize_t r = write(impl_->wakeFd, &one, sizeof one);
    (void)r;  // a full counter already wakes the waiter
}

void ServerTransport::Unpublish() {
    veska::MutexLock lock(impl_->publishMutex);
    if (impl_->lockFd < 0) return;
    // Remove the name while still holding the lock, so the socket of a
    // server that takes the number next is never removed.
    unlink(impl_->socketPath.c_str());
    close(impl_->lockFd);
    impl_->lockFd = -1;
}

// ---------------------------------------------------------------- client

struct ClientTransport::Impl {
    // Waiting lasts until the whole greeting is in; the other three are final, and CheckGreeting
    // then returns them without touching the socket. Gone covers both a closed connection and
    // bytes that do not begin with the magic.
    enum class Greeting { Waiting, Accepted, Refused, Gone };
    int fd = -1;
    uint32_t number = 0;
    Greeting greeting = Greeting::Waiting;
    unsigned char greetingBytes[kGreetingSize];
    // Kept between calls, so a greeting that arrives in pieces is completed by a later
    // CheckGreeting.
    size_t greetingFill = 0;
    uint32_t refusal = 0;

    ~Impl() {
        if (fd >= 0) close(fd);
    }

    // Reads what has come of the server's greeting, waiting up to
    // timeoutMs for it.
    Greeting CheckGreeting(int timeoutMs) {
        while (greeting == Greeting::Waiting) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            // Asks for no more than the greeting still lacks, so the server's answer and later
            // records stay in the socket for Read.
            ssize_t n = recv(fd, greetingBytes + greetingFill, kGreetingSize - greetingFill, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                greeting = Greeting::Gone;
                break;
            }
            greetingFill += static_cast<size_t>(n);
            if (greetingFill < kGreetingSize) continue;
            const uint32_t status = GetU32(greetingBytes + 4);
            if (GetU32(greetingBytes) != kHelloMagic) {
                greeting = Greeting::Gone;
            } else if (status == kGreetAccepted) {
                greeting = Greeting::Accepted;
            } else {
                greeting = Greeting::Refused;
                refusal = status;
            }
        }
        return greeting;
    }

    // Sets the error of a sendmsg that failed with err: a refusal the
    // greeting brought, or the connection closed, or the system's error.
    void SendFailed(int err, Failure* error) {
        if (err != EPIPE && err != ECONNRESET)
            *error = std::string("cannot send: ") + Errno(err);
        else if (CheckGreeting(0) == Greeting::Refused)
            error->Set(KESP_ERROR_REFUSED, RefusalText());
        else
            error->Set(KESP_ERROR_CLOSED, "the server closed the connection");
    }

    // Meaningful only after CheckGreeting returned Refused, which is when `refusal` is set.
    std::string RefusalText() const {
        std::string why = refusal == kGreetRefusedNoDescriptors
                              ? "the server has no file descriptor left for another connection"
                              : "reason " + std::to_string(refusal);
        return "the server of channel " + std::to_string(number) + " refused the connection: " + why;
    }
};

ClientTransport::ClientTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTransport::~ClientTransport() = default;

// How long ChannelConnect waits for the greeting. A server that is not
// waiting on its channel right now answers later; a refusal then shows at
// the first send.
constexpr int kGreetingWaitMs = 100;

namespace {

int MsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<decltype(left.count())>(left.count(), 0));
}

std::string NoAnswerText(uint32_t number, int ackWaitMs) {
    return "the server of channel " + std::to_string(number) + " did not answer within " +
           std::to_string(ackWaitMs) + " ms";
}

// The server's answer to a version-2 hello, by the deadline; a version-1
// server closes the connection instead.
bool ReadAckAnswer(ClientTransport& client, uint32_t number, int ackWaitMs,
                   std::chrono::steady_clock::time_point deadline, Failure* error) {
    unsigned char answer[kAnswerSize];
    size_t have = 0;
    while (have < sizeof answer) {
        size_t got = 0;
        switch (client.Read(answer + have, sizeof answer - have, MsLeft(deadline), &got, error)) {
            case ClientTransport::ReadResult::Data: have += got; break;
            case ClientTransport::ReadResult::Timeout:
                error->Set(KESP_ERROR_TIMEOUT, NoAnswerText(number, ackWaitMs));
                return false;
            case ClientTransport::ReadResult::End:
                error->Set(KESP_ERROR_NO_ACKS, "the server of channel " + std::to_string(number) +
                                                   " does not send acknowledgements (it speaks version 1)");
                return false;
            case ClientTransport::ReadResult::Failed: return false;
        }
    }
    if (GetU32(answer) != kHelloMagic || GetU32(answer + 4) != kAckProtocolVersion) {
        error->Set(KESP_ERROR_NO_ACKS, "the server of channel " + std::to_string(number) +
                                           " answered with an unknown version");
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<ClientTransport> ClientTransport::Connect(uint32_t number, Failure* error, bool acks,
                                                         int ackWaitMs) {
    const auto ackDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ackWaitMs);
    const ChannelDir where = ChannelDirectory();
    const std::string path = SocketPath(where.path, number);
    const std::string nothing = "nothing is listening on channel " + std::to_string(number) + " at " + path +
                                " (" + where.source + "); " + kMeetAdvice;
    switch (CheckDirectory(where, error)) {
        case DirState::Missing: error->Set(KESP_ERROR_NOT_LISTENING, nothing); return nullptr;
        case DirState::Unusable: return nullptr;
        case DirState::Usable: break;
    }
    sockaddr_un addr;
    if (!FillAddress(path, &addr, error)) return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->number = number;
    impl->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->fd < 0) {
        *error = "cannot create socket: " + Errno(errno);
        return nullptr;
    }
    if (connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        if (err == ENOENT || err == ECONNREFUSED)
            error->Set(KESP_ERROR_NOT_LISTENING, nothing);
        else
            *error = "cannot connect to channel " + std::to_string(number) + " at " + path + ": " + Errno(err);
        return nullptr;
    }
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(impl->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        *error = "cannot tell whose server channel " + std::to_string(number) + " at " + path +
                 " is: " + Errno(errno);
        return nullptr;
    }
    if (cred.uid != geteuid()) {
        *error = "the server of channel " + std::to_string(number) + " at " + path + " runs as user " +
                 std::to_string(cred.uid) + ", not as user " + std::to_string(geteuid()) + " (" + where.source +
                 "); run both sides as the same user, or give each user a directory of its own with KESP_IPC_DIR";
        return nullptr;
    }
    std::unique_ptr<ClientTransport> client(new ClientTransport(std::move(impl)));
    unsigned char hello[kHelloSize];
    PutHello(hello, acks);
    const WritePiece helloPiece{hello, sizeof hello};
    size_t written = 0;
    if (!client->WriteAll(&helloPiece, 1, &written, error)) return nullptr;
    switch (client->impl_->CheckGreeting(acks ? MsLeft(ackDeadline) : kGreetingWaitMs)) {
        case Impl::Greeting::Refused: error->Set(KESP_ERROR_REFUSED, client->impl_->RefusalText()); return nullptr;
        case Impl::Greeting::Gone:
            error->Set(KESP_ERROR_CLOSED,
                       "the server of channel " + std::to_string(number) + " closed the connection at once");
            return nullptr;
        case Impl::Greeting::Waiting:
            if (acks) {
                error->Set(KESP_ERROR_TIMEOUT, NoAnswerText(number, ackWaitMs));
                return nullptr;
            }
            return client;
        case Impl::Greeting::Accepted:
            if (!acks) return client;
            break;
    }
    if (!ReadAckAnswer(*client, number, ackWaitMs, ackDeadline, error)) return nullptr;
    return client;
}

ClientTransport::ReadResult ClientTransport::Read(void* buffer, size_t size, int timeoutMs, size_t* got,
                                                  Failure* error) {
    *got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        // Tried before waiting, so a time-out of 0 still returns bytes that are already there.
        ssize_t n = recv(impl_->fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return ReadResult::Data;
        }
        if (n == 0 || errno == ECONNRESET) return ReadResult::End;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error->Set(KESP_ERROR_SYSTEM, std::string("cannot read acknowledgements: ") + Errno(errno));
            return ReadResult::Failed;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return ReadResult::Timeout;
            wait = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        pollfd p{impl_->fd, POLLIN, 0};
        // A poll cut short by a signal returns -1 and goes round again; the wait is computed from
        // the deadline, so interruptions do not lengthen it.
        if (poll(&p, 1, wait) == 0) return ReadResult::Timeout;
    }
}

namespace {

// The first unsent byte of a write: byte `skip` of piece `first`.
struct WriteCursor {
    size_t first = 0;
    size_t skip = 0;
};

// Moves the cursor past `sent` bytes, then past pieces that hold no unsent
// byte (empty ones among them).
void Advance(const WritePiece* pieces, size_t count, size_t sent, WriteCursor* at) {
    while (sent > 0) {
        const size_t take = std::min(sent, pieces[at->first].size - at->skip);
        at->skip += take;
        sent -= take;
        if (at->skip == pieces[at->first].size) {
            ++at->first;
            at->skip = 0;
        }
    }
    while (at->first < count && pieces[at->first].size == at->skip) {
        ++at->first;
        at->skip = 0;
    }
}

// The unsent bytes from the cursor on as at most IOV_MAX iovecs; returns
// how many.
int FillIovecs(const WritePiece* pieces, size_t count, const WriteCursor& at, iovec* iov) {
    int filled = 0;
    for (size_t i = at.first; i < count && filled < IOV_MAX; ++i) {
        const size_t done = i == at.first ? at.skip : 0;
        if (pieces[i].size == done) continue;
        iov[filled].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data) + done);
        iov[filled].iov_len = pieces[i].size - done;
        ++filled;
    }
    return filled;
}

}  // namespace

// One sendmsg takes the pieces from the first unsent byte on, at most
// IOV_MAX of them; a partial write moves that point and the loop goes on.
bool ClientTransport::WriteAll(const WritePiece* pieces, size_t count, size_t* written, Failure* error) {
    *written = 0;
    if (impl_->CheckGreeting(0) == Impl::Greeting::Refused) {
        error->Set(KESP_ERROR_REFUSED, impl_->RefusalText());
        return false;
    }
    iovec iov[IOV_MAX];
    WriteCursor at;
    Advance(pieces, count, 0, &at);
    while (at.first < count) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(FillIovecs(pieces, count, at, iov));
        ssize_t n = sendmsg(impl_->fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            impl_->SendFailed(errno, error);
            return false;
        }
        *written += static_cast<size_t>(n);
        Advance(pieces, count, static_cast<size_t>(n), &at);
    }
    return true;
}

// The descriptor stays open until the destructor, so a thread inside Read or WriteAll is woken and
// sees the end or a failed send, and never finds the number reused for something else.
void ClientTransport::Shutdown() { shutdown(impl_->fd, SHUT_RDWR); }

}  // namespace kesp

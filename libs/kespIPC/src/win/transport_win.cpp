// Windows transport: one named pipe per channel number,
// \\.\pipe\kesp-ipc-<user's SID>-<number>, one pipe instance per connected
// peer.
//
// The server keeps one instance listening (an overlapped ConnectNamedPipe)
// and at most one overlapped read per peer, all on one I/O completion port.
// Wait takes completions from the port (Wake posts one with key 0); a
// finished connect turns its instance into a peer and opens the next
// listening instance, a finished read leaves its bytes in the peer's buffer
// until Read hands them out. Only an emptied buffer starts the next read, so
// a peer whose bytes are not taken (the receive queue is full) gets no reads
// and its writes block in the pipe: backpressure without loss.
//
// The first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a
// second server on the same number fails while the first holds the name,
// and every instance carries a DACL that admits only the current user.
// Peers check that the server process's token has the current user too (not
// the pipe's owner, which for an elevated server is the Administrators group).
//
// The server never refuses a peer (pipe instances are not limited), so it
// sends no greeting: a peer that got its pipe open is accepted. The pipes
// are duplex so that a peer that asks for acknowledgements (a version-2
// hello) can read them: the server writes with one overlapped WriteFile at
// a time per peer from the instance's own out buffer. A peer of version 1
// opens its end for writing only, as before.
//
// Every instance and peer field is guarded by one mutex, which Wait drops
// only while blocked on the port, so Unpublish may run on any thread. An
// instance whose handle is closed while an operation is in flight is kept
// until the cancelled operation's completion arrives.
#include "../transport.h"

#include "../frame.h"
#include "kespIPC.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kesp {
namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;
constexpr size_t kPeerBufferSize = 64 * 1024;
constexpr ULONG_PTR kWakeKey = 0;
constexpr DWORD kConnectRetryMs = 5000;  // all instances busy: how long a peer keeps trying

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    return (message.empty() ? std::string("error") : Narrow(message)) + " (" + std::to_string(code) + ")";
}

// The user this process runs as: its SID (owned by the returned buffer).
struct CurrentUser {
    std::vector<unsigned char> tokenUser;
    PSID Sid() const { return reinterpret_cast<const TOKEN_USER*>(tokenUser.data())->User.Sid; }
    // The relative id, the last part of the SID: a 32-bit number for the user.
    uint32_t Rid() const {
        PSID sid = Sid();
        return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
    }
};

bool TokenUserOf(HANDLE process, std::vector<unsigned char>* out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    out->assign(size, 0);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, out->data(), size, &size);
    CloseHandle(token);
    return ok;
}

bool GetCurrentUser(CurrentUser* user, Failure* error) {
    if (TokenUserOf(GetCurrentProcess(), &user->tokenUser)) return true;
    *error = "cannot read the user of this process: " + SystemMessage(GetLastError());
    return false;
}

// The user's SID as text (S-1-5-21-...): unique, unlike a user name, which a
// local and a domain account may share.
bool SidText(PSID sid, std::wstring* out) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return false;
    out->assign(text);
    LocalFree(text);
    return true;
}

// The longest pipe name the system takes, \\.\pipe\ included.
constexpr size_t kMaxPipeName = 256;

// KESP_IPC_DIR as one text for every spelling of the same directory, so
// that a server and its peers started with different spellings meet:
// '/' becomes '\', a run of separators one (but a leading "\\" of a UNC
// path stays), trailing separators go unless they make a root ("C:\",
// "\"), and letters are upper-cased (invariant locale), as Windows
// compares file names without regard to case. "C:\veska\a\", "C:/veska/a" and "c:\VESKA\A" all
// become "C:\VESKA\A".
std::wstring NormalisedIpcDir(std::wstring text) {
    std::replace(text.begin(), text.end(), L'/', L'\\');
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool repeated = text[i] == L'\\' && !out.empty() && out.back() == L'\\' && i != 1;
        if (!repeated) out += text[i];
    }
    const auto isRoot = [](const std::wstring& t) {
        return t == L"\\" || t == L"\\\\" || (t.size() == 3 && t[1] == L':' && t[2] == L'\\');
    };
    while (!out.empty() && out.back() == L'\\' && !isRoot(out)) out.pop_back();
    if (!out.empty()) {
        std::wstring upper(out.size() * 2, L'\0');
        const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, out.c_str(), static_cast<int>(out.size()),
                                    upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
        if (n > 0) out.assign(upper.data(), static_cast<size_t>(n));
    }
    return out;
}

// \\.\pipe\kesp-ipc-<user's SID>-<number>. KESP_IPC_DIR, when set and not
// empty, names a private set of channels (as the channel directory does on
// Unix): its normalised text, with the characters a pipe name cannot hold
// replaced, goes before the number. A name too long for a pipe is refused (false with
// *error) rather than shortened, so that a server and its peers either name
// the same pipe or both fail.
bool PipeName(const CurrentUser& user, uint32_t number, std::wstring* name, Failure* error) {
    std::wstring sid;
    if (!SidText(user.Sid(), &sid)) {
        *error = "cannot read the user's SID: " + SystemMessage(GetLastError());
        return false;
    }
    *name = L"\\\\.\\pipe\\kesp-ipc-" + sid + L"-";
    const DWORD size = GetEnvironmentVariableW(L"KESP_IPC_DIR", nullptr, 0);
    if (size > 1) {
        std::wstring part(size, L'\0');
        part.resize(GetEnvironmentVariableW(L"KESP_IPC_DIR", part.data(), size));
        part = NormalisedIpcDir(part);
        std::replace_if(part.begin(), part.end(), [](wchar_t c) { return c == L'\\' || c == L'/' || c == L':'; }, L'_');
        *name += part + L"-";
    }
    *name += std::to_wstring(number);
    if (name->size() > kMaxPipeName) {
        error->Set(KESP_ERROR_DIRECTORY, "KESP_IPC_DIR is too long: the pipe name of channel " + std::to_string(number) +
                                             " would have " + std::to_string(name->size()) + " characters, at most " +
                                             std::to_string(kMaxPipeName) + " are possible");
        return false;
    }
    return true;
}

// Where the pipe's name came from, for messages that tell a user how to make
// both sides meet.
std::string PipeNameSource() {
    return GetEnvironmentVariableW(L"KESP_IPC_DIR", nullptr, 0) > 1
               ? "the name comes from this user's SID and KESP_IPC_DIR"
               : "the name comes from this user's SID; KESP_IPC_DIR is not set";
}

// One pipe instance: listening for a peer, then carrying that peer's bytes.
struct Instance {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};  // the one operation in flight: the connect, then each read
    bool busy = false;        // an operation is in flight; its completion will arrive
    OVERLAPPED writeOverlapped{};  // the write in flight, if any
    bool writeBusy = false;
    bool watchWrite = false;  // report the end of the write in flight
    std::vector<unsigned char> out;  // the bytes of that write
    bool closed = false;      // handle closed; kept only until that completion
    PeerId id = 0;            // 0 while listening
    std::unique_ptr<unsigned char[]> buffer;
    size_t have = 0, taken = 0;  // bytes of the last read, bytes handed out
    bool ended = false, failed = false;
    bool reported = false;  // this arrival of bytes (or the end) was reported

    bool Readable() const { return !busy && (taken < have || ended); }
    bool InFlight() const { return busy || writeBusy; }
};

}  // namespace

// ---------------------------------------------------------------- server

struct ServerTransport::Impl {
    std::wstring name;
    HANDLE owner = nullptr;  // named mutex held while this server has the number
    uint32_t uid = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    HANDLE port = nullptr;

    std::mutex mutex;  // guards everything below
    bool published = false;
    Instance* listening = nullptr;
    std::unordered_map<PeerId, std::unique_ptr<Instance>> peers;
    std::unordered_map<Instance*, std::unique_ptr<Instance>> retired;  // closed, operation in flight
    std::vector<PeerInfo> arrivals;  // connected, not yet reported
    std::vector<PeerId> writable;    // watched peers whose write ended
    uint32_t nextPeer = 1;

    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            RetireAllLocked();
        }
        // The cancelled operations still write their OVERLAPPED: wait for
        // their completions before freeing the instances. Should one never
        // come, its instance is left allocated rather than freed under it.
        OVERLAPPED_ENTRY entries[16];
        while (!retired.empty() && port) {
            ULONG n = 0;
            if (!GetQueuedCompletionStatusEx(port, entries, 16, &n, 2000, FALSE)) {
                for (auto& r : retired) r.second.release();
                break;
            }
            for (ULONG i = 0; i < n; ++i) {
                auto* instance = reinterpret_cast<Instance*>(entries[i].lpCompletionKey);
                if (!instance || !retired.count(instance)) continue;
                (entries[i].lpOverlapped == &instance->writeOverlapped ? instance->writeBusy : instance->busy) = false;
                if (!instance->InFlight()) retired.erase(instance);
            }
        }
        if (port) CloseHandle(port);
        if (descriptor) LocalFree(descriptor);
    }

    // Creates a listening instance and starts its connect; false with *error.
    bool ListenLocked(bool first, std::string* error) {
        auto instance = std::make_unique<Instance>();
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        instance->pipe = CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            kPipeBufferSize, kPipeBufferSize, 0, &attributes);
        if (instance->pipe == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (error) {
                if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY))
                    *error = "is already served by another server at " + Narrow(name);
                else
                    *error = "cannot create pipe " + Narrow(name) + ": " + SystemMessage(code);
            }
            return false;
        }
        if (!CreateIoCompletionPort(instance->pipe, port, reinterpret_cast<ULONG_PTR>(instance.get()), 0)) {
            if (error) *error = "cannot watch pipe " + Narrow(name) + ": " + SystemMessage(GetLastError());
            CloseHandle(instance->pipe);
            return false;
        }
        Instance* raw = instance.get();
        // Listening instances live in peers_ under id 0 until connected.
        listening = raw;
        peers[0] = std::move(instance);
        BeginConnectLocked(raw);
        return true;
    }

    void BeginConnectLocked(Instance* instance) {
        std::memset(&instance->overlapped, 0, sizeof instance->overlapped);
        if (ConnectNamedPipe(instance->pipe, &instance->overlapped) || GetLastError() == ERROR_IO_PENDING) {
            instance->busy = true;  // the port reports the connect
            return;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_PIPE_CONNECTED) {
            ConnectedLocked(instance);  // a peer came before the call; no completion follows
        } else if (code == ERROR_NO_DATA) {
            ReplaceListeningLocked();  // a peer came and left before the call
        } else {
            // Not retried here, which could loop; the next Wait listens again.
            auto keep = std::move(peers[0]);
            peers.erase(0);
            listening = nullptr;
            RetireLocked(std::move(keep));
        }
    }

    // The listening instance has a peer: it becomes that peer's instance
    // and a new one listens.
    void ConnectedLocked(Instance* instance) {
        PeerId id = nextPeer++;
        if (nextPeer == 0) nextPeer = 1;
        ULONG pid = 0;
        GetNamedPipeClientProcessId(instance->pipe, &pid);
        instance->id = id;
        instance->buffer.reset(new unsigned char[kPeerBufferSize]);
        peers[id] = std::move(peers[0]);
        peers.erase(0);
        listening = nullptr;
        arrivals.push_back(PeerInfo{id, static_cast<int32_t>(pid), uid});
        BeginReadLocked(instance);
        if (published) ListenLocked(false, nullptr);  // on failure no new peer gets in; the next pass retries
    }

    void ReplaceListeningLocked() {
        // The new instance is created first, so the name is never free.
        auto keep = std::move(peers[0]);
        peers.erase(0);
        listening = nullptr;
        if (published) ListenLocked(false, nullptr);
        RetireLocked(std::move(keep));
    }

    void BeginReadLocked(Instance* instance) {
        instance->have = instance->taken = 0;
        instance->reported = false;
        std::memset(&instance->overlapped, 0, sizeof instance->overlapped);
        if (ReadFile(instance->pipe, instance->buffer.get(), static_cast<DWORD>(kPeerBufferSize), nullptr,
                     &instance->overlapped) ||
            GetLastError() == ERROR_IO_PENDING) {
            instance->busy = true;  // the port reports the read, also one that finished at once
            return;
        }
        EndLocked(instance, GetLastError());
    }

    void EndLocked(Instance* instance, DWORD code) {
        instance->ended = true;
        instance->failed = code != ERROR_BROKEN_PIPE && code != ERROR_PIPE_NOT_CONNECTED && code != ERROR_NO_DATA;
    }

    void CompletedLocked(Instance* instance, const OVERLAPPED* which, DWORD bytes) {
        if (which == &instance->writeOverlapped) {
            instance->writeBusy = false;
            if (instance->closed) {
                if (!instance->InFlight()) retired.erase(instance);
                return;
            }
            DWORD done = 0;
            if (!GetOverlappedResult(instance->pipe, &instance->writeOverlapped, &done, FALSE)) EndLocked(instance, GetLastError());
            instance->out.clear();
            if (instance->watchWrite) writable.push_back(instance->id);
            return;
        }
        instance->busy = false;
        if (instance->closed) {
            if (!instance->InFlight()) retired.erase(instance);
            return;
        }
        DWORD transferred = 0;
        const bool ok = GetOverlappedResult(instance->pipe, &instance->overlapped, &transferred, FALSE);
        const DWORD code = ok ? 0 : GetLastError();
        if (instance == listening) {
            if (ok || code == ERROR_PIPE_CONNECTED)
                ConnectedLocked(instance);
            else
                ReplaceListeningLocked();
            return;
        }
        if (!ok) {
            EndLocked(instance, code);
            return;
        }
        instance->have = bytes;
        if (bytes == 0) BeginReadLocked(instance);
    }

    void RetireLocked(std::unique_ptr<Instance> instance) {
        if (instance->pipe != INVALID_HANDLE_VALUE) {
            if (instance->InFlight()) CancelIoEx(instance->pipe, nullptr);
            CloseHandle(instance->pipe);
            instance->pipe = INVALID_HANDLE_VALUE;
        }
        instance->closed = true;
        if (instance->InFlight()) {
            Instance* raw = instance.get();
            retired[raw] = std::move(instance);
        }
    }

    // Closes every instance, listening or connected; no new one is opened.
    void RetireInstancesLocked() {
        published = false;
        listening = nullptr;
        for (auto& p : peers) RetireLocked(std::move(p.second));
        peers.clear();
        arrivals.clear();
    }

    void RetireAllLocked() {
        RetireInstancesLocked();
        ReleaseNumberIfFreeLocked();
    }

    // Only once no instance is left may another server take the number.
    void ReleaseNumberIfFreeLocked() {
        if (published || !peers.empty() || !owner) return;
        CloseHandle(owner);
        owner = nullptr;
    }

    // No instance listens again; connected peers stay open.
    void CloseListenerLocked() {
        published = false;
        auto it = peers.find(0);
        if (it != peers.end()) {
            std::unique_ptr<Instance> instance = std::move(it->second);
            peers.erase(it);
            listening = nullptr;
            RetireLocked(std::move(instance));
        }
        ReleaseNumberIfFreeLocked();
    }

    // What is ready for the server now; true when anything is.
    bool CollectLocked(WaitResult* out) {
        out->arrived.insert(out->arrived.end(), arrivals.begin(), arrivals.end());
        arrivals.clear();
        out->writable.insert(out->writable.end(), writable.begin(), writable.end());
        writable.clear();
        // Each arrival is reported once; the server reads a reported peer
        // until a Read gives fewer bytes than asked.
        for (auto& p : peers) {
            Instance& instance = *p.second;
            if (p.first == 0 || instance.reported || !instance.Readable()) continue;
            instance.reported = true;
            out->readable.push_back(p.first);
        }
        return !out->arrived.empty() || !out->readable.empty() || !out->writable.empty();
    }
};

ServerTransport::ServerTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerTransport::~ServerTransport() { CloseConnections(); }

std::unique_ptr<ServerTransport> ServerTransport::Open(uint32_t number, Failure* error) {
    auto impl = std::make_unique<Impl>();
    CurrentUser user;
    if (!GetCurrentUser(&user, error)) return nullptr;
    if (!PipeName(user, number, &impl->name, error)) return nullptr;
    impl->uid = user.Rid();

    // Full access for this user alone; the P flag keeps inherited entries out.
    wchar_t* sidText = nullptr;
    if (!ConvertSidToStringSidW(user.Sid(), &sidText)) {
        *error = "cannot read the user's SID: " + SystemMessage(GetLastError());
        return nullptr;
    }
    const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sidText + L")";
    LocalFree(sidText);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &impl->descriptor,
                                                              nullptr)) {
        *error = "cannot build the pipe's security descriptor: " + SystemMessage(GetLastError());
        return nullptr;
    }
    // The number is taken by holding a named mutex of the same name, since
    // FILE_FLAG_FIRST_PIPE_INSTANCE alone is not enforced everywhere (Wine
    // ignores it). The system releases the mutex when a server dies.
    const std::wstring ownerName = L"Local\\" + impl->name.substr(impl->name.rfind(L'\\') + 1);
    SECURITY_ATTRIBUTES ownerAttributes{sizeof ownerAttributes, impl->descriptor, FALSE};
    impl->owner = CreateMutexW(&ownerAttributes, FALSE, ownerName.c_str());
    if (!impl->owner || GetLastError() == ERROR_ALREADY_EXISTS) {
        const DWORD code = impl->owner ? ERROR_ALREADY_EXISTS : GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED)
            error->Set(KESP_ERROR_IN_USE, "channel " + std::to_string(number) +
                                              " is already served by another server at " + Narrow(impl->name));
        else
            *error = "cannot claim channel " + std::to_string(number) + ": " + SystemMessage(code);
        return nullptr;
    }
    impl->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (!impl->port) {
        *error = "cannot create a completion port: " + SystemMessage(GetLastError());
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->published = true;
        std::string failure;
        if (!impl->ListenLocked(true, &failure)) {
            impl->published = false;
            if (failure.rfind("is already", 0) == 0)
                error->Set(KESP_ERROR_IN_USE, "channel " + std::to_string(number) + " " + failure);
            else
                *error = failure;
            return nullptr;
        }
    }
    return std::unique_ptr<ServerTransport>(new ServerTransport(std::move(impl)));
}

void ServerTransport::Wait(int timeoutMs, WaitResult* out) {
    using Clock = std::chrono::steady_clock;
    out->arrived.clear();
    out->readable.clear();
    out->writable.clear();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->published && !impl_->listening) impl_->ListenLocked(false, nullptr);  // an earlier one failed
    OVERLAPPED_ENTRY entries[64];
    for (;;) {
        if (impl_->CollectLocked(out)) return;
        DWORD wait = INFINITE;
        if (timeoutMs >= 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<DWORD>(std::max<decltype(left)>(left, 0));
        }
        lock.unlock();
        ULONG n = 0;
        const bool got = GetQueuedCompletionStatusEx(impl_->port, entries, 64, &n, wait, FALSE);
        lock.lock();
        if (!got) return;  // time-out
        bool woken = false;
        for (ULONG i = 0; i < n; ++i) {
            if (entries[i].lpCompletionKey == kWakeKey) {
                woken = true;
                continue;
            }
            impl_->CompletedLocked(reinterpret_cast<Instance*>(entries[i].lpCompletionKey), entries[i].lpOverlapped,
                                   entries[i].dwNumberOfBytesTransferred);
        }
        if (woken || wait == 0) {
            impl_->CollectLocked(out);
            return;
        }
    }
}

ReadStatus ServerTransport::Read(PeerId peer, void* buffer, size_t size, size_t* got) {
    *got = 0;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->peers.find(peer);
    if (peer == 0 || it == impl_->peers.end()) return ReadStatus::Failed;
    Instance& instance = *it->second;
    if (instance.busy) return ReadStatus::WouldBlock;
    if (instance.taken < instance.have) {
        const size_t n = std::min(size, instance.have - instance.taken);
        std::memcpy(buffer, instance.buffer.get() + instance.taken, n);
        instance.taken += n;
        *got = n;
        if (instance.taken == instance.have) impl_->BeginReadLocked(&instance);
        return ReadStatus::Data;
    }
    if (instance.ended) return instance.failed ? ReadStatus::Failed : ReadStatus::End;
    return ReadStatus::WouldBlock;
}

bool ServerTransport::Write(PeerId peer, const void* data, size_t size, size_t* written) {
    *written = 0;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->peers.find(peer);
    if (peer == 0 || it == impl_->peers.end()) return false;
    Instance& instance = *it->second;
    if (instance.ended && instance.failed) return false;
    if (instance.writeBusy || size == 0) return true;  // the pipe takes more once this write ends
    const size_t n = std::min<size_t>(size, kPipeBufferSize);
    const auto* bytes = static_cast<const unsigned char*>(data);
    instance.out.assign(bytes, bytes + n);
    std::memset(&instance.writeOverlapped, 0, sizeof instance.writeOverlapped);
    if (!WriteFile(instance.pipe, instance.out.data(), static_cast<DWORD>(n), nullptr, &instance.writeOverlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    instance.writeBusy = true;  // the port reports its end, also of one that finished at once
    *written = n;
    return true;
}

bool ServerTransport::Writing(PeerId peer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->peers.find(peer);
    return peer != 0 && it != impl_->peers.end() && it->second->writeBusy;
}

void ServerTransport::WatchWritable(PeerId peer, bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->peers.find(peer);
    if (peer != 0 && it != impl_->peers.end()) it->second->watchWrite = on;
}

size_t ServerTransport::Pending(PeerId peer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->peers.find(peer);
    if (peer == 0 || it == impl_->peers.end()) return 0;
    Instance& instance = *it->second;
    DWORD available = 0;
    if (!PeekNamedPipe(instance.pipe, nullptr, 0, nullptr, &available, nullptr)) available = 0;
    // A read that has ended but whose completion Wait has not taken yet
    // holds bytes the pipe no longer shows.
    DWORD inRead = 0;
    if (instance.busy && !GetOverlappedResult(instance.pipe, &instance.overlapped, &inRead, FALSE)) inRead = 0;
    return size_t{available} + inRead + (instance.have - instance.taken);
}

// A pipe cannot refuse further bytes and stay open for writing: the peer's
// later writes go into the pipe and are not read.
void ServerTransport::StopReading(PeerId) {}

void ServerTransport::CloseListener() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->CloseListenerLocked();
}

void ServerTransport::ClosePeer(PeerId peer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->peers.find(peer);
    if (peer == 0 || it == impl_->peers.end()) return;
    std::unique_ptr<Instance> instance = std::move(it->second);
    impl_->peers.erase(it);
    impl_->RetireLocked(std::move(instance));
    impl_->ReleaseNumberIfFreeLocked();
}

void ServerTransport::CloseConnections() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->RetireAllLocked();
}

void ServerTransport::Wake() { PostQueuedCompletionStatus(impl_->port, 0, kWakeKey, nullptr); }

// Closes the listening instance, so no new peer finds the name. The
// connected peers' pipes stay open until CloseConnections, so that the
// acknowledgements owed to them can still be written after a close; the
// name exists while any instance is open, so the number is given up with
// the last of them.
void ServerTransport::Unpublish() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->CloseListenerLocked();
}

// ---------------------------------------------------------------- client

struct ClientTransport::Impl {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // signals the write in flight
    HANDLE readEvent = nullptr;  // signals the read of acknowledgements in flight
    std::vector<unsigned char> joined;  // small pieces go out in one write

    std::mutex mutex;  // guards the two flags and closing the handle
    bool writing = false;
    bool shut = false;

    ~Impl() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        if (event) CloseHandle(event);
        if (readEvent) CloseHandle(readEvent);
    }

    // Writes size bytes, adding what went to *written; false with *error.
    // Runs on the one sending thread.
    bool Write(const unsigned char* data, size_t size, size_t* written, Failure* error) {
        while (size > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (shut) {
                    error->Set(KESP_ERROR_CLOSED, "the connection was closed");
                    return false;
                }
                writing = true;
            }
            OVERLAPPED overlapped{};
            overlapped.hEvent = event;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 0x7FFFFFFF));
            DWORD done = 0;
            DWORD code = 0;
            if (!WriteFile(pipe, data, chunk, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
                code = GetLastError();
            } else {
                // A Shutdown that came after the flag was set and before the
                // write was issued cancelled nothing: cancel it here, or it
                // would wait until the server reads.
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (shut) CancelIoEx(pipe, &overlapped);
                }
                if (!GetOverlappedResult(pipe, &overlapped, &done, TRUE)) code = GetLastError();
            }
            *written += done;
            {
                std::lock_guard<std::mutex> lock(mutex);
                writing = false;
                if (shut) {
                    CloseLocked();
                    error->Set(KESP_ERROR_CLOSED, "the connection was closed");
                    return false;
                }
            }
            if (code != 0) {
                if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED)
                    error->Set(KESP_ERROR_CLOSED, "the server closed the channel");
                else
                    *error = "cannot send: " + SystemMessage(code);
                return false;
            }
            data += done;
            size -= done;
        }
        return true;
    }

    void CloseLocked() {
        if (pipe == INVALID_HANDLE_VALUE) return;
        CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
};

ClientTransport::ClientTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTransport::~ClientTransport() = default;

namespace {

// Whether the server end of pipe belongs to a process whose token has this
// user: empty when it does, else why not ("does not belong to this user; ...",
// or why it cannot be checked, which refuses the server too).
std::string ServerUserMismatch(HANDLE pipe, const CurrentUser& user) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid))
        return "cannot be checked: its process is unknown: " + SystemMessage(GetLastError());
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return "cannot be checked: its process " + std::to_string(pid) + " cannot be opened: " +
               SystemMessage(GetLastError());
    std::vector<unsigned char> tokenUser;
    std::string mismatch;
    if (!TokenUserOf(process, &tokenUser))
        mismatch = "cannot be checked: the user of its process " + std::to_string(pid) + " cannot be read: " +
                   SystemMessage(GetLastError());
    else if (!EqualSid(reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid, user.Sid()))
        mismatch = "does not belong to this user; run both sides as the same user";
    CloseHandle(process);
    return mismatch;
}

}  // namespace

std::unique_ptr<ClientTransport> ClientTransport::Connect(uint32_t number, Failure* error, bool acks,
                                                         int ackWaitMs) {
    CurrentUser user;
    if (!GetCurrentUser(&user, error)) return nullptr;
    std::wstring name;
    if (!PipeName(user, number, &name, error)) return nullptr;
    const std::string where = "channel " + std::to_string(number) + " at " + Narrow(name);

    auto impl = std::make_unique<Impl>();
    const ULONGLONG giveUp = GetTickCount64() + kConnectRetryMs;
    for (;;) {
        // SECURITY_IDENTIFICATION: the server may learn who we are, not act as us.
        impl->pipe = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | (acks ? GENERIC_READ : 0), 0,
                                 nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (impl->pipe != INVALID_HANDLE_VALUE) break;
        const DWORD code = GetLastError();
        const ULONGLONG now = GetTickCount64();
        if (code == ERROR_PIPE_BUSY && now < giveUp) {
            // Between two peers the server has no listening instance for a moment.
            WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min<ULONGLONG>(giveUp - now, 100)));
            continue;
        }
        if (code == ERROR_FILE_NOT_FOUND)
            error->Set(KESP_ERROR_NOT_LISTENING, "nothing is listening on " + where + " (" + PipeNameSource() +
                                                     "); start the host first, as the same user and with the "
                                                     "same KESP_IPC_DIR as this program");
        else if (code == ERROR_ACCESS_DENIED && acks)  // an inbound-only pipe: a server of version 1
            error->Set(KESP_ERROR_NO_ACKS, "the server of " + where + " does not send acknowledgements");
        else if (code == ERROR_ACCESS_DENIED)
            *error = "the server of " + where + " does not admit this user; run both sides as the same user";
        else
            *error = "cannot connect to " + where + ": " + SystemMessage(code);
        return nullptr;
    }
    if (const std::string mismatch = ServerUserMismatch(impl->pipe, user); !mismatch.empty()) {
        *error = "the server of " + where + " " + mismatch;
        return nullptr;
    }
    impl->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl->event || !impl->readEvent) {
        *error = "cannot create an event: " + SystemMessage(GetLastError());
        return nullptr;
    }
    std::unique_ptr<ClientTransport> client(new ClientTransport(std::move(impl)));
    unsigned char hello[kHelloSize];
    PutHello(hello, acks);
    const WritePiece helloPiece{hello, sizeof hello};
    size_t written = 0;
    if (!client->WriteAll(&helloPiece, 1, &written, error)) return nullptr;
    if (!acks) return client;
    // The server's answer to the version-2 hello (there is no greeting).
    unsigned char answer[kAnswerSize];
    size_t have = 0;
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ackWaitMs);
    while (have < sizeof answer) {
        const ULONGLONG now = GetTickCount64();
        const int left = now >= until ? 0 : static_cast<int>(std::min<ULONGLONG>(until - now, 0x7FFFFFFF));
        size_t got = 0;
        const ReadResult r = client->Read(answer + have, sizeof answer - have, left, &got, error);
        if (r == ReadResult::Data) {
            have += got;
        } else if (r == ReadResult::Timeout) {
            error->Set(KESP_ERROR_TIMEOUT, "the server of " + where + " did not answer within " +
                                               std::to_string(ackWaitMs) + " ms");
            return nullptr;
        } else if (r == ReadResult::End) {
            error->Set(KESP_ERROR_NO_ACKS, "the server of " + where + " does not send acknowledgements");
            return nullptr;
        } else {
            return nullptr;
        }
    }
    if (GetU32(answer) != kHelloMagic || GetU32(answer + 4) != kAckProtocolVersion) {
        error->Set(KESP_ERROR_NO_ACKS, "the server of " + where + " answered with an unknown version");
        return nullptr;
    }
    return client;
}

// One overlapped ReadFile, waited for up to timeoutMs; a read that did not
// end in time is cancelled (bytes it got meanwhile still count).
ClientTransport::ReadResult ClientTransport::Read(void* buffer, size_t size, int timeoutMs, size_t* got,
                                                  Failure* error) {
    *got = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->shut || impl_->pipe == INVALID_HANDLE_VALUE) return ReadResult::End;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = impl_->readEvent;
    ResetEvent(impl_->readEvent);
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 0x7FFFFFFF));
    if (!ReadFile(impl_->pipe, buffer, chunk, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA) return ReadResult::End;
        error->Set(KESP_ERROR_SYSTEM, "cannot read acknowledgements: " + SystemMessage(code));
        return ReadResult::Failed;
    }
    const DWORD wait = WaitForSingleObject(impl_->readEvent, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (wait != WAIT_OBJECT_0) CancelIoEx(impl_->pipe, &overlapped);
    if (!GetOverlappedResult(impl_->pipe, &overlapped, &done, TRUE)) {
        const DWORD code = GetLastError();
        if (code == ERROR_OPERATION_ABORTED) return ReadResult::Timeout;
        if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA) return ReadResult::End;
        error->Set(KESP_ERROR_SYSTEM, "cannot read acknowledgements: " + SystemMessage(code));
        return ReadResult::Failed;
    }
    if (done == 0) return wait == WAIT_OBJECT_0 ? ReadResult::End : ReadResult::Timeout;
    *got = done;
    return ReadResult::Data;
}

// Pieces are gathered into one buffer of up to a pipe buffer's size, so that
// small packets, one or a batch of them, go out in one WriteFile each; a
// piece larger than that is written from where it is.
bool ClientTransport::WriteAll(const WritePiece* pieces, size_t count, size_t* written, Failure* error) {
    *written = 0;
    std::vector<unsigned char>& joined = impl_->joined;
    joined.clear();
    const auto flush = [&] {
        const bool ok = joined.empty() || impl_->Write(joined.data(), joined.size(), written, error);
        joined.clear();
        return ok;
    };
    for (size_t i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(pieces[i].data);
        const size_t size = pieces[i].size;
        if (size == 0) continue;
        if (joined.size() + size > kPipeBufferSize && !flush()) return false;
        if (size <= kPipeBufferSize)
            joined.insert(joined.end(), bytes, bytes + size);
        else if (!impl_->Write(bytes, size, written, error))
            return false;
    }
    return flush();
}

// Cancels a write in flight and closes the pipe (now, or when that write
// returns), so the server sees the end of the connection.
void ClientTransport::Shutdown() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->shut = true;
    if (impl_->writing)
        CancelIoEx(impl_->pipe, nullptr);
    else
        impl_->CloseLocked();
}

}  // namespace kesp

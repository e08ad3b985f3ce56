// Helpers shared by the channel tests: an isolated channel directory, raw
// socket peers, child processes and event collection.
#pragma once

#include <kespIPC.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kesptest {

// A fresh temporary directory; KESP_IPC_DIR points at <root>/ipc (not yet
// created) for the life of the object.
class TempIpcDir {
public:
    TempIpcDir();
    ~TempIpcDir();
    const std::string& root() const { return root_; }
    const std::string& ipc() const { return ipc_; }
    std::string SocketPath(uint32_t number) const;

private:
    std::string root_, ipc_;
};

// One event as the host sees it after taking the packet or the record.
struct Received {
    int code = -1;  // KESP_EVENT_*
    std::string bytes;
    bool isText = false;
    bool nulTerminated = false;
    uint64_t sequence = 0;
    int32_t pid = 0;
    uint32_t peerId = 0;
    DisconnectRecord record{};
};

// Waits once (timeoutMs) and takes what the event announced.
Received Next(ChannelHandle server, uint32_t timeoutMs = 10000);

// The reading thread of a server channel: waits for events until the server
// closes or Stop; joined at the latest when the object goes, also after a
// failed assertion.
class ServerReading {
public:
    explicit ServerReading(ChannelHandle server);
    ~ServerReading() { Stop(); }
    void Stop();

private:
    const ChannelHandle server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A peer that speaks the wire format by hand over a plain Unix socket.
class RawPeer {
public:
    explicit RawPeer(const std::string& socketPath);
    ~RawPeer();
    void Write(const std::string& bytes);
    void Close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The hello of a connection; version 2 asks for acknowledgements.
std::string Hello(uint32_t version = 1);
std::string FrameHeader(uint32_t length, uint32_t flags);
std::string Frame(const std::string& bytes, bool text = true);

// Runs body in a forked child, which exits with body's result.
pid_t Fork(const std::function<int()>& body);
// Waits for a child and returns its exit status, or 128 + signal.
int WaitChild(pid_t pid);

// Runs a program with arguments; stdin from stdinFile when not empty.
struct ProgramResult {
    int status = -1;
    std::string out, err;
};
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& stdinFile = "");

std::string BuildDir();

}  // namespace kesptest

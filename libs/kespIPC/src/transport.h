// The operating-system side of a channel: how a server publishes a channel
// number, accepts peers and reads their bytes, and how a peer connects and
// writes. The server and client channels use only this interface, so
// another platform supplies its own transport file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "last_error.h"

namespace kesp {

using PeerId = uint32_t;

struct PeerInfo {
    PeerId id;
    int32_t pid;
    uint32_t uid;
};

// What one ServerTransport::Wait saw.
struct WaitResult {
    std::vector<PeerInfo> arrived;  // new peers of the same user
    std::vector<PeerId> readable;   // peers with bytes or an end to read
    std::vector<PeerId> writable;   // peers watched with WatchWritable that took bytes again
};

enum class ReadStatus { Data, End, WouldBlock, Failed };

class ServerTransport {
public:
    // Publishes channel `number`. Null with *error set when the channel
    // directory is unusable or a live server holds the number.
    static std::unique_ptr<ServerTransport> Open(uint32_t number, Failure* error);
    ~ServerTransport();

    // Waiting thread only. Blocks up to timeoutMs (-1: no limit, 0: only
    // looks) until a wake-up, a new peer or bytes (or an end) from a peer.
    // A peer is reported when bytes or its end arrive; after that it is
    // reported again only for later arrivals, so the caller keeps reading a
    // reported peer until a Read gives fewer bytes than asked. New peers
    // are greeted and reported in `arrived`; peers of another user are
    // dropped here and never reported; peers beyond the descriptor limit
    // are refused with a greeting that says so.
    void Wait(int timeoutMs, WaitResult* out);
    // Waiting thread only. Reads up to `size` bytes of a peer; fewer than
    // `size` means it had no more for now.
    ReadStatus Read(PeerId peer, void* buffer, size_t size, size_t* got);
    // Waiting thread only. Writes up to `size` bytes to a peer without
    // blocking; *written gets what the system took (fewer when the peer's
    // pipe is full). False when the connection failed.
    bool Write(PeerId peer, const void* data, size_t size, size_t* written);
    // Waiting thread only. Whether bytes Write took are still on their way
    // (on Windows a write in flight; never on Unix, where the system has
    // them once Write returns).
    bool Writing(PeerId peer);
    // Waiting thread only. While on, a peer whose full pipe takes bytes
    // again is reported in WaitResult::writable.
    void WatchWritable(PeerId peer, bool on);
    // Waiting thread only. The bytes of a peer that the system holds and
    // Read has not handed out yet.
    size_t Pending(PeerId peer);
    // Waiting thread only. Refuses a peer's further bytes where the system
    // allows (its sends then fail); what it sent before stays readable, and
    // writing to it still works.
    void StopReading(PeerId peer);
    // Waiting thread only. Closes the listening endpoint: peers that have
    // not been accepted yet are refused, nobody new gets in; the connected
    // peers stay. On Unix the number is free for another server at once;
    // on Windows once the connected peers' pipes are closed too.
    void CloseListener();
    // Waiting thread only. Closes a peer's connection.
    void ClosePeer(PeerId peer);

    // Waiting thread only: closes the listening endpoint and every peer
    // connection, so that peers' sends fail and nobody new gets in. Later
    // Waits only see wake-ups.
    void CloseConnections();

    // Any thread: makes the current or next Wait return.
    void Wake();
    // Any thread: removes the channel's name so that no new peer finds it
    // and another server may take the number (on Windows once the connected
    // peers' pipes are closed too, by CloseConnections; until then writes
    // to them still work). Idempotent.
    void Unpublish();

    struct Impl;

private:
    explicit ServerTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Bytes for ClientTransport::WriteAll; data may be null when size is 0.
struct WritePiece {
    const void* data;
    size_t size;
};

class ClientTransport {
public:
    // Connects to channel `number`, sends the hello and waits up to 100 ms
    // for the server's greeting. Null with *error set on failure, a refusal
    // included; a greeting that has not come yet is not a failure.
    // With acks, the hello asks for acknowledgements and Connect waits up
    // to ackWaitMs for the server's answer: KESP_ERROR_NO_ACKS when the
    // server closes instead, KESP_ERROR_TIMEOUT when none came.
    static std::unique_ptr<ClientTransport> Connect(uint32_t number, Failure* error, bool acks = false,
                                                    int ackWaitMs = 0);
    ~ClientTransport();

    // Writes the bytes of pieces[0..count) in order, as one stream, in as few
    // system calls as the platform allows; blocks as needed. *written gets
    // the number of bytes handed to the system, all of them on success.
    // False with *error set when the connection failed, or when a greeting
    // that came late refused the connection. Callers serialise their writes.
    bool WriteAll(const WritePiece* pieces, size_t count, size_t* written, Failure* error);
    // Reads up to `size` bytes the server sent after its greeting (and its
    // answer), waiting up to timeoutMs (-1: no limit) for the first.
    // Data with *got > 0; Timeout; End once the server closed; Failed with
    // *error. One reading thread at a time, beside a writing one.
    enum class ReadResult { Data, Timeout, End, Failed };
    ReadResult Read(void* buffer, size_t size, int timeoutMs, size_t* got, Failure* error);
    // Ends the connection (any thread); later writes fail.
    void Shutdown();

    struct Impl;

private:
    explicit ClientTransport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kesp

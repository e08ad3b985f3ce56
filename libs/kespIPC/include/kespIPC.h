/*
 * kespIPC: a local inter-process channel.
 *
 * A server opens a numbered channel with ChannelCreate and waits for events
 * with ChannelWaitForEvent; peer processes of the same user connect with
 * ChannelConnect and send packets with ChannelSend, or many in one write with
 * ChannelSendBatch. Each packet a peer sends
 * arrives as one SharePacket, in the order that peer sent them; each peer that
 * goes away is reported once, after all of its packets.
 *
 * The server keeps one queue of events, packets and disconnect records in
 * the order it received them. Two ways take them out:
 *  - Credits: every return of KESP_EVENT_PACKET from ChannelWaitForEvent
 *    announces exactly one packet, which a later ChannelGetRecvPacket hands
 *    out (packets are handed out in the order they were announced); every
 *    return of KESP_EVENT_DISCONNECT announces one disconnect record for
 *    ChannelGetDisconnect.
 *  - A drain: ChannelTakeEvent takes the oldest event, announced or not, so
 *    one wake-up can take everything that is waiting; ChannelTakeEvents
 *    takes several of them at once. An event taken this way is never
 *    announced.
 *
 * Threads: ChannelWaitForEvent may run on one thread while another thread
 * calls ChannelTakeEvent, ChannelTakeEvents, ChannelGetRecvPacket,
 * DestroySharePacket, ChannelGetDisconnect and ChannelClose on the same
 * handle. ChannelClose ends a wait at once. ChannelDestroy frees the
 * handle; call it once no thread waits on it. The library starts no threads
 * of its own: the thread that waits reads the sockets.
 *
 * Reading is fair: the waiting thread reads the ready peers in turns, at
 * most 64 KiB from each per turn, so one flooding peer cannot hold back
 * another's packet. At the process's descriptor limit the server refuses
 * further peers (their ChannelConnect fails with the reason) and goes on
 * serving the connected ones. The bytes on the socket are described in
 * docs/wire-format.md.
 *
 * Handles are ids into a table: a stale, closed or wrong handle gives
 * KESP_EVENT_INVALID, a null packet, false, -1 or no events, never a crash.
 */
#ifndef KESP_IPC_H
#define KESP_IPC_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32) && defined(KESP_IPC_STATIC)
/* Linked into another DLL (the Lua module carries its own copy). */
#  define KESP_API
#elif defined(_WIN32)
#  if defined(KESP_IPC_BUILDING)
#    define KESP_API __declspec(dllexport)
#  else
#    define KESP_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KESP_API __attribute__((visibility("default")))
#else
#  define KESP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Largest packet, in bytes, that a peer may send. Larger packets are refused
 * by ChannelSend before anything is sent; a peer that announces one anyway is
 * dropped. */
#define KESP_MAX_PACKET_SIZE (16u * 1024u * 1024u)

/* The receive queue of a server channel. KESP_QUEUE_MAX_PACKETS bounds the
 * events received and not yet taken: packets and disconnect records count
 * one each. KESP_QUEUE_MAX_BYTES bounds the bytes of those packets together
 * with the memory held for packets still being received, which grows as
 * their bytes arrive. A packet still being received may grow past the byte
 * bound while everything but its own memory is within it, so that every
 * sender's packet, slow or fast, can complete: the bound is passed by one
 * packet at most. Apart from the bound, KESP_QUEUE_RESERVE_BYTES hold
 * packets of at most 64 KiB that come while the bound is reached (until the
 * host takes them), and hellos and frame headers take no memory: new peers
 * and small notes get through a full bound. So the queue holds at most
 * KESP_QUEUE_MAX_BYTES + KESP_MAX_PACKET_SIZE + KESP_QUEUE_RESERVE_BYTES
 * bytes (49 MiB). Once a bound is reached the library reads nothing that
 * takes room in it until the host has taken the queue down to half of each
 * bound; the peers' sends block in the kernel meanwhile. Nothing is
 * dropped. */
#define KESP_QUEUE_MAX_PACKETS 4096u
#define KESP_QUEUE_MAX_BYTES (32u * 1024u * 1024u)
#define KESP_QUEUE_RESERVE_BYTES (1u * 1024u * 1024u)

/* Time-out value for ChannelWaitForEvent that never expires. */
#define KESP_WAIT_FOREVER 0xFFFFFFFFu

/* Channel number the notification service listens on. */
#define KESP_NOTIFY_CHANNEL 33u

typedef uint32_t ChannelHandle; /* 0 = no channel */

typedef struct SharePacket {
    uint64_t sequence;     /* 1 for the first packet the channel received, then +1 */
    uint32_t length;       /* number of bytes at text, without the added NUL */
    int32_t  senderPid;    /* process id of the sender */
    uint32_t senderUid;    /* user id of the sender */
    uint32_t peerId;       /* the sender's connection, as in DisconnectRecord */
    uint32_t channel;      /* channel number */
    uint32_t ackWanted;    /* non-zero when the sender asked for acknowledgements
                              (ChannelConnectAcked): acknowledge it with
                              ChannelAcknowledge once it is handled */
    uint64_t peerSequence; /* byte offset 32: the packet's number on its connection, from 1 in
                              the order sent: the number ChannelPacketsSent on the sender's
                              handle gave it */
    uint32_t reserved[9];
    uint32_t isText;       /* byte offset 76: non-zero when the packet carries text */
    char*    text;         /* byte offset 80: the bytes, always followed by a NUL */
} SharePacket;

/* Why a peer went away (DisconnectRecord.reason). */
enum {
    KESP_DISCONNECT_CLOSED = 1,    /* closed the connection between packets */
    KESP_DISCONNECT_TRUNCATED = 2, /* connection ended in the middle of a frame */
    KESP_DISCONNECT_MALFORMED = 3, /* sent bytes that are not a valid frame */
    KESP_DISCONNECT_OVERSIZE = 4,  /* announced a packet above KESP_MAX_PACKET_SIZE */
    KESP_DISCONNECT_ERROR = 5,     /* the connection failed */
    KESP_DISCONNECT_STALLED = 6,   /* sent nothing for KESP_STALL_TIMEOUT_MS in the middle of a
                                      packet while unfinished packets filled the byte bound */
    KESP_DISCONNECT_ACKS_UNREAD = 7 /* left more than 65536 acknowledgement records unread */
};

/* How long a peer may leave a packet unfinished, sending nothing, while
 * the unfinished packets fill KESP_QUEUE_MAX_BYTES, before the server ends
 * its connection with KESP_DISCONNECT_STALLED (ChannelSetStallTimeout
 * changes it per server). A peer that keeps sending is never cut. */
#define KESP_STALL_TIMEOUT_MS 5000u

/* What became of a packet, as the server's host tells its sender
 * (ChannelAcknowledge, ChannelReadAcks). docs/wire-format.md lists them
 * with the bytes; an unknown value means "not handled". */
enum {
    KESP_ACK_HANDLED = 0,    /* the handler was called and returned */
    KESP_ACK_RAISED = 1,     /* the handler was called and raised an error */
    KESP_ACK_NOT_TEXT = 2,   /* dropped: a binary packet */
    KESP_ACK_NOT_JSON = 3,   /* dropped: not a JSON text */
    KESP_ACK_TOO_DEEP = 4,   /* dropped: JSON nested too deep for the host */
    KESP_ACK_NO_NAME = 5,    /* dropped: no handler name in the head */
    KESP_ACK_NO_HANDLER = 6, /* dropped: no handler of that name */
    KESP_ACK_NO_MEMORY = 7,  /* dropped: the host ran out of memory */
    KESP_ACK_FAILED = 8      /* dropped: the host failed for another reason */
};

typedef struct DisconnectRecord {
    uint32_t peerId;      /* connection id within the channel, never 0 */
    int32_t  pid;         /* process id of the peer */
    uint32_t uid;         /* user id of the peer */
    uint32_t reason;      /* KESP_DISCONNECT_* */
    uint32_t channel;     /* channel number */
    uint32_t packets;     /* packets received from this peer (saturates) */
    uint32_t reserved[3];
} DisconnectRecord;

#if defined(__cplusplus)
#  define KESP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define KESP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
KESP_STATIC_ASSERT(offsetof(SharePacket, peerSequence) == 32, "SharePacket peerSequence must sit at byte 32");
KESP_STATIC_ASSERT(offsetof(SharePacket, isText) == 76, "SharePacket text flag must sit at byte 76");
KESP_STATIC_ASSERT(offsetof(SharePacket, text) == 80, "SharePacket text pointer must sit at byte 80");
KESP_STATIC_ASSERT(sizeof(DisconnectRecord) == 36, "DisconnectRecord must be 36 bytes");

/* Results of ChannelWaitForEvent. */
enum {
    KESP_EVENT_PACKET = 0,     /* a packet can be taken with ChannelGetRecvPacket */
    KESP_EVENT_DISCONNECT = 1, /* a record can be taken with ChannelGetDisconnect */
    KESP_EVENT_TIMEOUT = 2,    /* nothing happened within the time-out */
    KESP_EVENT_CLOSED = 3,     /* the channel was closed */
    KESP_EVENT_INVALID = 4     /* not a server channel handle */
};

/* Figures of a server channel's receive queue. */
typedef struct ChannelQueueStats {
    uint32_t queuedPackets;     /* packets received and not yet taken */
    uint32_t queuedBytes;       /* their bytes */
    uint32_t maxQueuedPackets;  /* highest queuedPackets + queuedDisconnects since ChannelCreate */
    uint32_t maxQueuedBytes;    /* highest queuedBytes + unfinishedBytes since ChannelCreate */
    uint32_t connectedPeers;    /* connections being read (not those whose stream ended
                                   and that wait only for their acknowledgements) */
    uint32_t queuedDisconnects; /* disconnect records received and not yet taken */
    uint32_t unfinishedBytes;   /* memory held for packets still being received */
    uint32_t stopBytesLeft;     /* after ChannelStopIntake: bytes the connections had
                                   buffered at the stop that are not read yet */
} ChannelQueueStats;

/* ---- server side ---- */

/* Opens channel `number` for receiving. Returns 0 when the channel directory
 * is unusable or another live server holds the number (see ChannelLastError).
 * A socket left behind by a server that died is replaced.
 * Errors (ChannelLastErrorCode): KESP_ERROR_IN_USE, KESP_ERROR_DIRECTORY,
 * KESP_ERROR_SYSTEM. */
KESP_API ChannelHandle ChannelCreate(uint32_t number);

/* Waits up to timeoutMs (KESP_WAIT_FOREVER: no limit) for the next event and
 * returns its KESP_EVENT_* code. Returns at once when an event is ready and
 * when the channel is closed, also by another thread while waiting. */
KESP_API int ChannelWaitForEvent(ChannelHandle handle, uint32_t timeoutMs);

/* Takes the oldest event the server channel has received, announced or not,
 * in the order received (packets and disconnect records in one order):
 * KESP_EVENT_PACKET with *packet set (free it with DestroySharePacket),
 * KESP_EVENT_DISCONNECT with *record filled, KESP_EVENT_TIMEOUT when nothing
 * is waiting, KESP_EVENT_INVALID for a bad handle or a null argument (then
 * nothing is taken). Never blocks and never reads sockets: any thread,
 * beside a thread inside ChannelWaitForEvent. Events received before
 * ChannelClose stay takeable until ChannelDestroy. */
KESP_API int ChannelTakeEvent(ChannelHandle handle, SharePacket** packet, DisconnectRecord* record);

/* One event taken by ChannelTakeEvents. */
typedef struct ChannelEvent {
    int32_t kind;            /* KESP_EVENT_PACKET or KESP_EVENT_DISCONNECT */
    SharePacket* packet;     /* KESP_EVENT_PACKET: the packet; null for a disconnect */
    DisconnectRecord record; /* KESP_EVENT_DISCONNECT: the record; not written for a packet */
} ChannelEvent;

/* Takes the oldest events the server channel has received, as
 * ChannelTakeEvent would one by one, under one lock: into events[0..n-1]
 * in the order received, and returns n. Takes at most maxEvents, and
 * stops once the packets taken hold maxBytes bytes or more (the first
 * event is always taken, however large). Returns 0 when nothing is
 * waiting, for a bad handle, for a null events array and for maxEvents 0;
 * then nothing is taken. The queue's bounds, the wake of a reader that
 * waits for room and ChannelGetQueueStats see the events as taken, as
 * with ChannelTakeEvent. Each packet belongs to the caller, to be freed
 * with DestroySharePacket. Never blocks and never reads sockets: any
 * thread, beside a thread inside ChannelWaitForEvent. Events received
 * before ChannelClose stay takeable until ChannelDestroy. */
KESP_API uint32_t ChannelTakeEvents(ChannelHandle handle, ChannelEvent* events, uint32_t maxEvents,
                                    uint32_t maxBytes);

/* Takes the oldest announced packet, or returns null when no announced packet
 * is left. Packets announced before ChannelClose can still be taken after it,
 * until ChannelDestroy. The packet stays valid until DestroySharePacket. */
KESP_API SharePacket* ChannelGetRecvPacket(ChannelHandle handle);

/* Frees a packet from ChannelGetRecvPacket, ChannelTakeEvent or
 * ChannelTakeEvents. Null is ignored. Any thread. While a server channel
 * lives, the memory of a packet below 64 KiB goes back to the system on the
 * thread that reads the sockets, at its next reading pass, so that the two
 * threads do not contend for one malloc arena; the packet must not be
 * touched after this call either way. */
KESP_API void DestroySharePacket(SharePacket* packet);

/* Takes the oldest announced disconnect into *record and returns true, or
 * returns false when none is left. Like packets, announced records can be
 * taken after ChannelClose. */
KESP_API bool ChannelGetDisconnect(ChannelHandle handle, DisconnectRecord* record);

/* Stops a server channel at once: waits end with KESP_EVENT_CLOSED (later
 * waits return it at once), nothing more is read or accepted, the number is
 * free for a new server, and every connection is closed (after the
 * acknowledgements noted by ChannelAcknowledge have been written, waiting
 * at most a second for the peers' pipes to take them), so the peers'
 * further sends fail ("the server closed the connection"). Bytes a peer sent
 * that the library had not yet read are lost with the connection; no
 * disconnect record is made for the peers it cuts. Events received before
 * the close stay takeable (ChannelTakeEvent; announced ones also with
 * ChannelGetRecvPacket and ChannelGetDisconnect) until ChannelDestroy.
 * For a peer handle it ends the connection. Any thread; idempotent. The
 * handle stays valid until ChannelDestroy. */
KESP_API void ChannelClose(ChannelHandle handle);

/* Begins a stop that finishes what the server took (a server handle):
 * from this call on no peer is accepted (the number is free for a new
 * server at once, and peers waiting to be accepted are refused), and each
 * connection is read only up to the bytes it had buffered in the system at
 * this moment; what peers write later is never read, so a flood does not
 * hold the stop. The thread in ChannelWaitForEvent goes on reading those
 * bytes and announcing their packets as usual; a packet they end in the
 * middle of is dropped. Once every connection's bytes are read and every
 * event is announced, ChannelWaitForEvent returns KESP_EVENT_CLOSED (and
 * ChannelGetQueueStats shows stopBytesLeft 0). The connections stay open
 * until ChannelClose, so that acknowledgements of what the host handles
 * meanwhile still go out: once no thread reads any more, ChannelAcknowledge
 * writes them itself (without blocking; what a full pipe does not take goes
 * with the next acknowledgement or the close). False for other handles,
 * after ChannelClose and
 * for a second call. Any thread. */
KESP_API bool ChannelStopIntake(ChannelHandle handle);

/* Closes (if needed) and frees the channel, including packets never taken.
 * Afterwards the handle is invalid. */
KESP_API void ChannelDestroy(ChannelHandle handle);

/* Fills *stats for a server handle; false for other handles. */
KESP_API bool ChannelGetQueueStats(ChannelHandle handle, ChannelQueueStats* stats);

/* Tells the sender of `packet` (taken from this server) that its host has
 * handled it, with a KESP_ACK_* outcome. Call it once for each packet whose
 * ackWanted is set, before DestroySharePacket, in any order (a handler that
 * runs the message loop finishes after the packets handled inside it); for
 * other packets it does nothing and costs a test of the flag. The packet's
 * peerSequence says which of its sender's packets it is, so each outcome
 * reaches its own packet. The acknowledgement goes out on the reading
 * thread's next pass (the call wakes it when none is due), once every
 * earlier packet of the same sender has its outcome too: an outcome noted
 * ahead of them waits for them. Consecutive packets of one peer with one
 * outcome are joined into one record; a second call for the same packet is
 * ignored. A peer whose stream ended (it shut its sending side, or was cut
 * for a bad frame) keeps its connection open for these records and is
 * closed once all its packets are acknowledged and the records written, so
 * a host that takes such packets must acknowledge each of them, or that
 * connection stays open until ChannelClose. For a peer already gone it does
 * nothing. Any thread, beside a thread inside ChannelWaitForEvent; never
 * blocks on a socket. */
KESP_API void ChannelAcknowledge(ChannelHandle handle, const SharePacket* packet, uint32_t outcome);

/* Sets how long a peer may stall in the middle of a packet while the
 * unfinished packets fill the byte bound (KESP_STALL_TIMEOUT_MS by
 * default; 0 never ends such a peer). False for other handles. Any thread. */
KESP_API bool ChannelSetStallTimeout(ChannelHandle handle, uint32_t timeoutMs);

/* ---- peer side ---- */

/* Connects to the server of channel `number` and waits briefly (up to
 * 100 ms) for the server's greeting. Returns 0 on failure, with the reason
 * in ChannelLastError, for example "nothing is listening on channel 33 at
 * PATH (the directory comes from KESP_IPC_DIR); start the host first, or
 * ..." (which names where the directory came from and what to do), or "the server of channel 33 refused the connection: the server has
 * no file descriptor left for another connection". A server that does not
 * answer in time (it is not waiting on its channel right now) is not a
 * failure: a refusal that comes later makes the first ChannelSend fail with
 * the same text.
 * Errors (ChannelLastErrorCode): KESP_ERROR_NOT_LISTENING (no server, also a
 * missing channel directory), KESP_ERROR_REFUSED, KESP_ERROR_CLOSED (the
 * server closed the connection at once), KESP_ERROR_DIRECTORY,
 * KESP_ERROR_SYSTEM. */
KESP_API ChannelHandle ChannelConnect(uint32_t number);

/* Sends one packet of `length` bytes; isText non-zero marks it as text.
 * Blocks while the server's queue is full. Returns 0 on success, -1 on
 * failure (ChannelLastError: "the server closed the connection (channel N)"
 * once the server closed or went away, or the refusal of ChannelConnect); a
 * packet above KESP_MAX_PACKET_SIZE is refused before anything is sent. A
 * successful send means the bytes were handed to the kernel, not that the
 * server read them. Safe to call from several threads: packets never
 * interleave. A send that fails after part of its packet went out closes
 * the connection (the server reports it as KESP_DISCONNECT_TRUNCATED), since
 * the server would read the next packet as the rest of this one; later
 * sends fail with "the connection to channel N was closed after a failed
 * send cut a packet off".
 * Errors (ChannelLastErrorCode): KESP_ERROR_INVALID (not a peer handle, null
 * data for a non-zero length), KESP_ERROR_TOO_LARGE, KESP_ERROR_CLOSED (the
 * server closed or went away, or this connection was closed),
 * KESP_ERROR_REFUSED (a refusal that came after ChannelConnect),
 * KESP_ERROR_SYSTEM (another failed write; the text names it). */
KESP_API int ChannelSend(ChannelHandle handle, const void* data, uint32_t length, int isText);

/* One packet of ChannelSendBatch. */
typedef struct ChannelOutPacket {
    const void* data; /* length bytes, owned by the caller; may be null when length is 0 */
    uint32_t length;
    int32_t  isText;  /* non-zero marks the packet as text */
} ChannelOutPacket;

/* Sends packets[0..count) in this order with as few writes as the system
 * allows (on Unix one sendmsg for up to 512 packets). Each packet arrives as
 * one SharePacket, exactly as if ChannelSend had sent them one after the
 * other; a send on the same handle from another thread goes before or after
 * the whole batch, never between its packets. The batch is checked first: a
 * packet above KESP_MAX_PACKET_SIZE (or without data for its length) refuses
 * the whole batch before anything is sent, naming the packet's index in
 * ChannelLastError. Blocks while the server's queue is full. Returns 0 when
 * every packet was handed to the kernel (count 0 sends nothing and succeeds),
 * -1 on failure with ChannelLastError as for ChannelSend. When sent is not
 * null, *sent is the number of packets, from the first, that were handed over
 * whole: count on success, 0 on a refusal. Packets after those count as not
 * sent; one that went out in part is lost, and the connection is closed as
 * ChannelSend closes it. Any thread, like ChannelSend; the
 * packets' bytes need to stay valid only during the call.
 * Errors (ChannelLastErrorCode): as for ChannelSend; KESP_ERROR_TOO_LARGE and
 * KESP_ERROR_INVALID refuse the whole batch before anything is sent. */
KESP_API int ChannelSendBatch(ChannelHandle handle, const ChannelOutPacket* packets, uint32_t count, uint32_t* sent);

/* Connects as ChannelConnect does and asks the server for acknowledgements
 * (version 2 of the hello): waits up to timeoutMs for the server's answer.
 * Returns 0 on failure, with the codes of ChannelConnect and
 * KESP_ERROR_NO_ACKS when the server does not send acknowledgements (it
 * knows only version 1: a plain ChannelConnect may still be used) or
 * KESP_ERROR_TIMEOUT when no answer came in time (the server is not waiting
 * on its channel). Sending on the handle is as on any other; each packet
 * handed over whole gets the next number from 1 (ChannelPacketsSent) and is
 * acknowledged by the server once its host handled it and every packet
 * before it (ChannelReadAcks). The server stamps each packet with that number
 * (SharePacket.peerSequence). */
KESP_API ChannelHandle ChannelConnectAcked(uint32_t number, uint32_t timeoutMs);

/* The number of packets handed over whole on this peer handle so far: the
 * number of the last one sent (packets are numbered from 1 in the order
 * sent, for acknowledgements). 0 for other handles. Any thread; read it on
 * the sending thread right after a send to learn that packet's number. */
KESP_API uint64_t ChannelPacketsSent(ChannelHandle handle);

/* One run of acknowledged packets: packets first..last (numbers as in
 * ChannelPacketsSent) were all handled with this KESP_ACK_* outcome. */
typedef struct ChannelAck {
    uint64_t first;
    uint64_t last;
    uint32_t outcome;
    uint32_t reserved;
} ChannelAck;

/* Takes acknowledgements of a handle from ChannelConnectAcked, in order:
 * waits up to timeoutMs (0: only looks, KESP_WAIT_FOREVER: no limit) until
 * at least one has come, then writes up to maxAcks runs into acks[] (those
 * that are at hand, without waiting for more) and returns their number.
 * Runs follow each other: the first of a call starts right after the last
 * of the call before. Returns 0 when none came in time (ChannelLastErrorCode
 * KESP_ERROR_TIMEOUT) and -1 on failure: KESP_ERROR_CLOSED once the server
 * closed the connection (its host stopped or went away: packets after the
 * last acknowledged one were not handled), KESP_ERROR_NO_ACKS for a handle
 * that did not ask for acknowledgements, KESP_ERROR_INVALID for a bad handle
 * or a null acks with maxAcks above 0, KESP_ERROR_SYSTEM for a failed read.
 * Acknowledgements that came before the close are all handed out first.
 * One thread at a time per handle; it may run beside sends on another
 * thread. */
KESP_API int ChannelReadAcks(ChannelHandle handle, ChannelAck* acks, uint32_t maxAcks, uint32_t timeoutMs);

/* Sends a NUL-terminated string as one text packet (without the NUL).
 * Errors: as for ChannelSend; a null text gives KESP_ERROR_INVALID. */
KESP_API int ChannelSendText(ChannelHandle handle, const char* text);

/* ---- errors ---- */

/* What a failing call ran into (ChannelLastErrorCode). Each call below
 * names the codes it can give; calls that report failure only through
 * their result (KESP_EVENT_INVALID, null, false, 0) leave the code and the
 * text as they were. New codes may be added: treat an unknown one like
 * KESP_ERROR_SYSTEM. */
enum {
    KESP_ERROR_NONE = 0,          /* no call on this thread has failed yet */
    KESP_ERROR_INVALID = 1,       /* not a connected handle, a null argument, or a packet
                                     without data for its length; nothing was sent */
    KESP_ERROR_TOO_LARGE = 2,     /* a packet above KESP_MAX_PACKET_SIZE; nothing was sent */
    KESP_ERROR_NOT_LISTENING = 3, /* nothing is listening on the channel */
    KESP_ERROR_REFUSED = 4,       /* the server refused the connection (it has no file
                                     descriptor left for another one) */
    KESP_ERROR_CLOSED = 5,        /* the server closed the connection or went away, or the
                                     connection was closed on this side */
    KESP_ERROR_IN_USE = 6,        /* another live server holds the channel number */
    KESP_ERROR_DIRECTORY = 7,     /* the channel directory is unusable: not a directory, a
                                     symbolic link, another owner or open to others */
    KESP_ERROR_SYSTEM = 8,        /* any other failure of the system: out of memory or
                                     descriptors, a failed socket call, too many handles */
    KESP_ERROR_TIMEOUT = 9,       /* a wait for acknowledgements ran out of time */
    KESP_ERROR_NO_ACKS = 10       /* the server does not send acknowledgements (it speaks an
                                     older version), or the connection did not ask for them */
};

/* Text of the last failure on the calling thread ("" when none). The text
 * stays valid and unchanged until the next failing kespIPC call on the same
 * thread (calls that succeed leave it as it is) or until the thread ends;
 * copy it to keep it longer. Any thread. */
KESP_API const char* ChannelLastError(void);

/* Code (KESP_ERROR_*) of the failure whose text ChannelLastError gives;
 * KESP_ERROR_NONE when no call on this thread has failed. Set together with
 * the text, by the same calls. Any thread. */
KESP_API int ChannelLastErrorCode(void);

#ifdef __cplusplus
}
#endif

#endif /* KESP_IPC_H */

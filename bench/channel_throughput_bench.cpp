// Packets per second through a kespIPC channel against a bare Unix stream
// socket carrying the same frames (length and flags, then the bytes), read
// by hand in 64 KiB chunks with one allocation per packet. A sender thread
// writes, on the channel once with ChannelSend per packet and once with
// ChannelSendBatch of 64 KiB worth of packets per call (as kesp-send --lines
// sends what one read brought); on the bare socket with one writev per
// packet. On the channel one thread waits for events and hands them over
// through an eventfd to a second thread, which takes and frees the packets,
// in three ways: one credit per announced packet (ChannelGetRecvPacket), and
// as the service does, one wake for any number of events followed by a
// drain, one ChannelTakeEvent per event ("take") or ChannelTakeEvents in
// batches of 64 ("batch take"); there the taker spends kHandlerWork on each
// packet, as a handler would, so that the queue behind a wake fills. The
// bare socket is read on one thread. All pipelines run in the same process,
// interleaved, and the ratios are printed per packet size.
#include <kespIPC.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel_sender.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// What the taker of the drains spends on each packet besides taking it.
constexpr auto kHandlerWork = std::chrono::microseconds(1);

void HandlerWork() {
    const auto until = Clock::now() + kHandlerWork;
    while (Clock::now() < until) {
    }
}

// How the second thread takes the packets.
enum class Take { Credits, EachEvent, Batch };

// The service's hand-over: the waiter posts a wake unless one is
// outstanding; the taker clears the flag, then takes until nothing waits.
int Drain(ChannelHandle server, int posted, std::atomic<bool>& outstanding, Take take) {
    uint64_t wakes = 0;
    if (read(posted, &wakes, sizeof wakes) != sizeof wakes) std::exit(1);
    outstanding.store(false);
    int taken = 0;
    if (take == Take::EachEvent) {
        SharePacket* packet = nullptr;
        DisconnectRecord record;
        for (int code; (code = ChannelTakeEvent(server, &packet, &record)) != KESP_EVENT_TIMEOUT;) {
            if (code != KESP_EVENT_PACKET) continue;  // the sender's departure
            HandlerWork();
            DestroySharePacket(packet);
            ++taken;
        }
        return taken;
    }
    ChannelEvent events[64];
    for (uint32_t n; (n = ChannelTakeEvents(server, events, 64, 1u << 20)) > 0;)
        for (uint32_t i = 0; i < n; ++i) {
            if (events[i].kind != KESP_EVENT_PACKET) continue;
            HandlerWork();
            DestroySharePacket(events[i].packet);
            ++taken;
        }
    return taken;
}

// kespIPC: ChannelSend (batch 1) or ChannelSendBatch on one thread; wait
// on one more, take and free on this one.
double ChannelRun(uint32_t number, const std::string& payload, int packets, int batch, Take take) {
    ChannelHandle server = ChannelCreate(number);
    if (server == 0) {
        std::fprintf(stderr, "ChannelCreate: %s\n", ChannelLastError());
        std::exit(1);
    }
    const auto start = Clock::now();
    std::thread sender([&] { bench::SendPackets(number, payload, packets, batch); });
    const int posted = eventfd(0, EFD_CLOEXEC);
    if (take == Take::Credits) {
        // The waiting thread posts one credit per packet event; this thread
        // takes as many packets as it was posted.
        std::thread waiter([&] {
            for (int announced = 0; announced < packets;) {
                if (ChannelWaitForEvent(server, 5000) != KESP_EVENT_PACKET) continue;
                const uint64_t one = 1;
                if (write(posted, &one, sizeof one) != sizeof one) std::exit(1);
                ++announced;
            }
        });
        for (int received = 0; received < packets;) {
            uint64_t credits = 0;
            if (read(posted, &credits, sizeof credits) != sizeof credits) std::exit(1);
            for (; credits > 0; --credits, ++received) DestroySharePacket(ChannelGetRecvPacket(server));
        }
        waiter.join();
    } else {
        std::atomic<bool> outstanding{false};
        std::thread waiter([&] {
            for (int code; (code = ChannelWaitForEvent(server, 5000)) != KESP_EVENT_CLOSED;) {
                if (code != KESP_EVENT_PACKET || outstanding.load() || outstanding.exchange(true)) continue;
                const uint64_t one = 1;
                if (write(posted, &one, sizeof one) != sizeof one) std::exit(1);
            }
        });
        for (int received = 0; received < packets;) received += Drain(server, posted, outstanding, take);
        ChannelClose(server);
        waiter.join();
    }
    close(posted);
    const double seconds = Seconds(start);
    sender.join();
    ChannelDestroy(server);
    return packets / seconds;
}

bool WriteAll(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0) return false;
        while (count > 0 && static_cast<size_t>(n) >= parts->iov_len) {
            n -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + n;
            parts->iov_len -= static_cast<size_t>(n);
        }
    }
    return true;
}

// The same frames over a bare socket pair, parsed by hand.
double BareSocketRun(const std::string& payload, int packets) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::exit(1);
    const auto start = Clock::now();
    std::thread sender([&] {
        uint32_t header[2] = {static_cast<uint32_t>(payload.size()), 1};
        for (int i = 0; i < packets; ++i) {
            iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
            WriteAll(fds[0], parts, 2);
        }
        close(fds[0]);
    });
    std::vector<char> buffer(64 * 1024);
    size_t begin = 0, end = 0;
    int received = 0;
    char* partial = nullptr;
    uint32_t need = 0, filled = 0;
    while (received < packets) {
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        ssize_t n = read(fds[1], buffer.data() + end, buffer.size() - end);
        if (n <= 0) break;
        end += static_cast<size_t>(n);
        for (;;) {
            if (partial) {
                const size_t take = std::min<size_t>(end - begin, need - filled);
                std::memcpy(partial + filled, buffer.data() + begin, take);
                begin += take;
                filled += static_cast<uint32_t>(take);
                if (filled < need) break;
                std::free(partial);
                partial = nullptr;
                ++received;
                continue;
            }
            if (end - begin < 8) break;
            std::memcpy(&need, buffer.data() + begin, 4);
            begin += 8;
            partial = static_cast<char*>(std::malloc(need + 1));
            partial[need] = '\0';
            filled = 0;
        }
    }
    const double seconds = Seconds(start);
    sender.join();
    close(fds[1]);
    return received / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h";
        std::fputs("usage: channel_throughput_bench\nPrints packets per second through a kespIPC channel, sent one by one and in\nbatches, against a bare Unix socket.\n", help ? stdout : stderr);
        return help ? 0 : 2;
    }
    char dir[] = "/tmp/kesp-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    setenv("KESP_IPC_DIR", dir, 1);

    std::printf("%-13s %14s %14s %14s %7s %7s %12s %12s %11s\n", "packet bytes", "kespIPC pkt/s", "batch pkt/s",
                "bare pkt/s", "ratio", "batch", "take pkt/s", "batch take", "batch/take");
    uint32_t number = 700;
    for (const size_t size : {64u, 1024u, 16384u, 262144u}) {
        const std::string payload(size, 'x');
        const int packets = static_cast<int>(std::max<size_t>(2000, 200u * 1024u * 1024u / (size + 256) / 4));
        const int batch = static_cast<int>(std::max<size_t>(1, 64u * 1024u / (size + 8)));
        std::vector<double> channel, batched, bare, each, batchTake;
        for (int round = 0; round < 5; ++round) {
            channel.push_back(ChannelRun(number++, payload, packets, 1, Take::Credits));
            batched.push_back(ChannelRun(number++, payload, packets, batch, Take::Credits));
            bare.push_back(BareSocketRun(payload, packets));
            each.push_back(ChannelRun(number++, payload, packets, 1, Take::EachEvent));
            batchTake.push_back(ChannelRun(number++, payload, packets, 1, Take::Batch));
        }
        const auto median = [](std::vector<double>& v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double c = median(channel), m = median(batched), b = median(bare), e = median(each),
                     t = median(batchTake);
        std::printf("%-13zu %14.0f %14.0f %14.0f %7.2f %7.2f %12.0f %12.0f %11.2f\n", size, c, m, b, c / b, m / b, e,
                    t, t / e);
    }
    rmdir(dir);
    return 0;
}

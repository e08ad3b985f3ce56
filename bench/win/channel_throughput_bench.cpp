// Packets per second through a kespIPC channel (named pipes) against a bare
// anonymous pipe carrying the same frames (length and flags, then the
// bytes), read by hand in 64 KiB chunks with one allocation per packet. A
// sender thread writes, on the channel once with ChannelSend per packet and
// once with ChannelSendBatch of 64 KiB worth of packets per call; the main
// thread receives. The pipelines run in the same process, interleaved, and
// the ratios to the bare pipe are printed per packet size.
#include <kespIPC.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../channel_sender.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// kespIPC: ChannelSend (batch 1) or ChannelSendBatch on one thread; wait,
// take and free on this one.
double ChannelRun(uint32_t number, const std::string& payload, int packets, int batch) {
    ChannelHandle server = ChannelCreate(number);
    if (server == 0) {
        std::fprintf(stderr, "ChannelCreate: %s\n", ChannelLastError());
        std::exit(1);
    }
    const auto start = Clock::now();
    std::thread sender([&] { bench::SendPackets(number, payload, packets, batch); });
    int received = 0;
    while (received < packets) {
        if (ChannelWaitForEvent(server, 5000) != KESP_EVENT_PACKET) continue;
        DestroySharePacket(ChannelGetRecvPacket(server));
        ++received;
    }
    const double seconds = Seconds(start);
    sender.join();
    ChannelDestroy(server);
    return packets / seconds;
}

bool WriteAll(HANDLE pipe, const char* data, size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(pipe, data, static_cast<DWORD>(size), &written, nullptr)) return false;
        data += written;
        size -= written;
    }
    return true;
}

// The same frames over a bare anonymous pipe, parsed by hand.
double BarePipeRun(const std::string& payload, int packets) {
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 64 * 1024)) std::exit(1);
    const auto start = Clock::now();
    std::thread sender([&] {
        // One write per packet, as the channel's peer does for small packets.
        std::string frame(8 + payload.size(), '\0');
        const uint32_t header[2] = {static_cast<uint32_t>(payload.size()), 1};
        std::memcpy(frame.data(), header, 8);
        std::memcpy(frame.data() + 8, payload.data(), payload.size());
        for (int i = 0; i < packets; ++i) WriteAll(writeEnd, frame.data(), frame.size());
        CloseHandle(writeEnd);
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
        DWORD n = 0;
        if (!ReadFile(readEnd, buffer.data() + end, static_cast<DWORD>(buffer.size() - end), &n, nullptr) || n == 0)
            break;
        end += n;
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
    CloseHandle(readEnd);
    return received / seconds;
}

}  // namespace

int main() {
    // A private set of pipe names, so the benchmark never meets another server.
    const std::string scope = "kesp-bench-" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA("KESP_IPC_DIR", scope.c_str());

    std::printf("%-13s %14s %14s %14s %7s %7s %8s\n", "packet bytes", "kespIPC pkt/s", "batch pkt/s",
                "bare pkt/s", "ratio", "batch", "batch of");
    uint32_t number = 700;
    for (const size_t size : {64u, 1024u, 16384u, 262144u}) {
        const std::string payload(size, 'x');
        const int packets = static_cast<int>(std::max<size_t>(2000, 200u * 1024u * 1024u / (size + 256) / 4));
        const int batch = static_cast<int>(std::max<size_t>(1, 64u * 1024u / (size + 8)));
        std::vector<double> channel, batched, bare;
        for (int round = 0; round < 5; ++round) {
            channel.push_back(ChannelRun(number++, payload, packets, 1));
            batched.push_back(ChannelRun(number++, payload, packets, batch));
            bare.push_back(BarePipeRun(payload, packets));
        }
        const auto median = [](std::vector<double>& v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double c = median(channel), m = median(batched), b = median(bare);
        std::printf("%-13zu %14.0f %14.0f %14.0f %7.2f %7.2f %8d\n", size, c, m, b, c / b, m / b, batch);
    }
    return 0;
}

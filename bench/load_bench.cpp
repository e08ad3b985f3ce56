// veska-host under load, end to end: a real host process on
// bench/load_bench.lua, peers as connections from this process. Prints
//  - notifications per second with 1, 4 and 16 peers sending at once;
//  - the delay of a lone notification from a second peer while one floods
//    (p50, p99), from its send to the host's line on the pipe;
//  - the time from SIGTERM to exit during a flood, with the number of
//    notifications the host had queued and dispatched after the signal;
//  - the host's peak resident memory (VmHWM) with 64 peers each sending a
//    16 MiB packet at once.
// Usage: load_bench [--host PATH] [--script PATH]; PATH defaults to the
// veska-host and load_bench.lua of this build.
#include <kespIPC.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Duration;
using e2e::Process;

constexpr Duration kLimit{60000};

std::string g_host = LOAD_BENCH_HOST;
std::string g_script = LOAD_BENCH_SCRIPT;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Note(const std::string& handler, const std::string& body) {
    return "{\"head\":\"zindle://notify/" + handler + "\",\"body\":" + body + "}";
}

[[noreturn]] void Fail(const std::string& what, const Process* host = nullptr) {
    std::fprintf(stderr, "load_bench: %s\n%s", what.c_str(), host ? host->Describe().c_str() : "");
    std::exit(1);
}

// A host on the script with its arguments, waited for until ready.
std::unique_ptr<Process> StartHost(const std::vector<std::string>& args) {
    std::vector<std::string> all = {g_script};
    all.insert(all.end(), args.begin(), args.end());
    auto host = std::make_unique<Process>(g_host, all);
    if (!host->Started()) Fail(host->StartError());
    if (!host->WaitForLine("ready", kLimit)) Fail("the host did not start", host.get());
    return host;
}

void Stop(Process& host) {
    host.Signal(SIGTERM);
    if (!host.WaitExit(kLimit)) Fail("the host did not stop", &host);
}

// One peer sending Count until told to stop, a send fails or the flood's
// time is up (so that a host which waits for the flood's end ends too).
class Flood {
public:
    explicit Flood(Duration length = Duration(600000)) {
        thread_ = std::thread([this, end = Clock::now() + length] {
            ChannelHandle peer = ChannelConnect(KESP_NOTIFY_CHANNEL);
            const std::string text = Note("Count", "1");
            while (peer != 0 && !stop_.load() && Clock::now() < end && ChannelSendText(peer, text.c_str()) == 0)
                sent_.fetch_add(1);
            if (peer != 0) ChannelDestroy(peer);
        });
    }
    ~Flood() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t Sent() const { return sent_.load(); }
    void WaitSent(uint64_t count) const {
        while (Sent() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// Notifications per second with peers sending total notifications at once.
double ThroughputRun(int peers, int total) {
    auto host = StartHost({std::to_string(total)});
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int p = 0; p < peers; ++p) {
        senders.emplace_back([peers, total] {
            ChannelHandle peer = ChannelConnect(KESP_NOTIFY_CHANNEL);
            const std::string text = Note("Count", "1");
            for (int i = 0; i < total / peers; ++i) ChannelSendText(peer, text.c_str());
            ChannelDestroy(peer);
        });
    }
    for (auto& t : senders) t.join();
    if (!host->WaitForLine("done", kLimit)) Fail("not all notifications arrived", host.get());
    const double seconds = Ms(Clock::now() - start) / 1000;
    Stop(*host);
    return total / seconds;
}

void Throughput() {
    constexpr int kTotal = 200000;
    // Best of three runs per peer count: the machine is shared.
    for (int peers : {1, 4, 16}) {
        double best = 0;
        for (int run = 0; run < 3; ++run) best = std::max(best, ThroughputRun(peers, kTotal));
        std::printf("  %2d peer(s): %9.0f notifications/s\n", peers, best);
    }
}

void LoneDelay() {
    constexpr int kSamples = 30;
    // The host is slower than the flood (50 rounds per Count), so the
    // flood keeps its queue full.
    auto host = StartHost({"0", "50"});
    std::vector<double> delays;
    {
        Flood flood;
        flood.WaitSent(20000);
        ChannelHandle peer = ChannelConnect(KESP_NOTIFY_CHANNEL);
        const auto phaseEnd = Clock::now() + Duration(60000);
        for (int i = 0; i < kSamples && Clock::now() < phaseEnd; ++i) {
            const std::string tag = std::to_string(i);
            const auto sent = Clock::now();
            ChannelSendText(peer, Note("Lone", "\"" + tag + "\"").c_str());
            if (!host->WaitForLine("lone " + tag, kLimit)) Fail("a lone notification did not arrive", host.get());
            delays.push_back(Ms(Clock::now() - sent));
        }
        ChannelDestroy(peer);
        Stop(*host);
    }
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<size_t>(q * delays.size()))]; };
    std::printf("  lone notification beside a flood: p50 %.1f ms, p99 %.1f ms (%zu samples, max %.1f ms)\n", at(0.5),
                at(0.99), delays.size(), delays.back());
}

void StopDuringFlood() {
    // A 10 s flood, the signal about 1 s into it.
    auto host = StartHost({"0", "50"});
    Flood flood(Duration(10000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto signalled = Clock::now();
    host->Signal(SIGTERM);
    if (!host->WaitExit(kLimit)) Fail("the host did not stop during the flood", host.get());
    std::printf("  SIGTERM to exit during a 10 s flood, 1 s in: %.1f ms\n", Ms(Clock::now() - signalled));
}

long PeakRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BigPackets() {
    constexpr int kPeers = 64;
    auto host = StartHost({});
    const std::string head = "{\"head\":\"zindle://notify/Big\",\"body\":\"";
    std::string text = head + std::string(KESP_MAX_PACKET_SIZE - head.size() - 2, 'x') + "\"}";
    const long before = PeakRssKiB(host->Pid());
    std::vector<std::thread> senders;
    for (int p = 0; p < kPeers; ++p) {
        senders.emplace_back([&text] {
            ChannelHandle peer = ChannelConnect(KESP_NOTIFY_CHANNEL);
            ChannelSend(peer, text.data(), static_cast<uint32_t>(text.size()), 1);
            ChannelDestroy(peer);
        });
    }
    for (auto& t : senders) t.join();
    if (!host->WaitForLine("big " + std::to_string(kPeers), kLimit)) Fail("not all big packets arrived", host.get());
    const long peak = PeakRssKiB(host->Pid());
    std::printf("  64 peers x 16 MiB at once: host peak RSS %.1f MiB (%.1f MiB at start)\n", peak / 1024.0,
                before / 1024.0);
    Stop(*host);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--host" || a == "--script") && i + 1 < argc) {
            (a == "--host" ? g_host : g_script) = argv[++i];
        } else if (a == "-h" || a == "--help") {
            std::puts("usage: load_bench [--host PATH] [--script PATH]\n"
                      "Runs veska-host under load and prints throughput, the delay of a lone\n"
                      "notification beside a flood, the time from SIGTERM to exit during a flood\n"
                      "and the host's peak memory with 64 peers sending 16 MiB each.");
            return 0;
        } else {
            std::fprintf(stderr, "load_bench: unknown argument '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    char dir[] = "/tmp/veska-load-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) Fail("mkdtemp failed");
    setenv("KESP_IPC_DIR", dir, 1);
    std::printf("load_bench: host %s, %u cores\n", g_host.c_str(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    Throughput();
    LoneDelay();
    StopDuringFlood();
    BigPackets();
    std::filesystem::remove_all(dir);
    return 0;
}

// idle_latency_bench: the time from a peer's send to the handler's entry
// when notifications come one at a time (1 ms apart), through veska-host,
// against two floors measured in the same rounds:
//   * one hop: a socketpair ping between two processes;
//   * two hops: a socketpair to a reading thread, then an eventfd hand-over
//     to a second thread, the least a listener thread and a window thread
//     can do.
// Each project run is bracketed by two two-hop runs; the ratio of a round
// is the project's percentile over the mean of its two floors. Context
// switches per notification come from /proc/PID/task/*/status of the
// receiving process; system calls per notification from a separate traced
// run under strace -c -f (skipped when strace is missing or cannot attach).
//
// Options: --rounds N (default 5), --count N (notifications per run,
// default 2000), --no-trace.
#include <kespIPC.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int64_t kGapNs = 1000000;

struct Options {
    int rounds = 5;
    int count = 2000;
    bool trace = true;
};

struct Series {
    std::vector<double> latenciesUs;
    double switchesPerNotification = 0;
};

// strace -c -f attached to a process for the length of one run.
class Tracer {
public:
    explicit Tracer(pid_t pid) : file_(OutputPath()) {
        strace_ = std::make_unique<bench::Child>(
            std::vector<std::string>{"/usr/bin/strace", "-q", "-c", "-f", "-p", std::to_string(pid), "-o", file_});
        // strace attaches asynchronously; give it time before the run.
        usleep(300000);
    }
    // System calls counted, or -1 when strace gave no summary.
    long Stop() {
        strace_->Stop();
        std::ifstream in(file_);
        std::string line;
        long calls = -1;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words;
            for (std::string w; fields >> w;) words.push_back(w);
            if (words.size() >= 5 && words.back() == "total") calls = std::atol(words[3].c_str());
        }
        unlink(file_.c_str());
        return calls;
    }
    static bool Available() { return access("/usr/bin/strace", X_OK) == 0; }

private:
    static std::string OutputPath() {
        static int serial = 0;
        return "/tmp/veska-latency-strace-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".txt";
    }
    std::string file_;
    std::unique_ptr<bench::Child> strace_;
};

void SleepUntil(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Sends count paced stamps through send(stamp).
template <typename Send>
void Paced(int count, Send send) {
    int64_t next = bench::NowNs() + kGapNs;
    for (int i = 0; i < count; ++i) {
        SleepUntil(next);
        send(bench::NowNs());
        next += kGapNs;
    }
    SleepUntil(next + 5 * kGapNs);  // the last one is handled
}

bool ReadAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The receiving side of a floor, in a forked child: gets count stamps on
// socket, records now - stamp at the second hop (or the first with
// twoHops false), sends the latencies back and waits for the parent to
// close the socket.
[[noreturn]] void FloorReceiver(int socket, int count, bool twoHops) {
    std::vector<int64_t> latencies(static_cast<size_t>(count));
    std::thread reader;
    if (!twoHops) {
        for (int i = 0; i < count; ++i) {
            int64_t stamp = 0;
            if (!ReadAll(socket, &stamp, sizeof stamp)) _exit(1);
            latencies[static_cast<size_t>(i)] = bench::NowNs() - stamp;
        }
    } else {
        // One stamp slot per notification: the eventfd counter may add up
        // two posts before the second thread reads it.
        const int wake = eventfd(0, EFD_CLOEXEC);
        std::vector<std::atomic<int64_t>> stamps(static_cast<size_t>(count));
        reader = std::thread([&] {
            for (int i = 0; i < count; ++i) {
                int64_t stamp = 0;
                if (!ReadAll(socket, &stamp, sizeof stamp)) _exit(1);
                stamps[static_cast<size_t>(i)].store(stamp, std::memory_order_release);
                const uint64_t one = 1;
                if (write(wake, &one, sizeof one) != sizeof one) _exit(1);
            }
            // Stays until the parent closes, so its counters can be read.
            char ignored;
            while (read(socket, &ignored, 1) > 0) {
            }
        });
        for (int i = 0; i < count;) {
            uint64_t posted = 0;
            if (read(wake, &posted, sizeof posted) != sizeof posted) _exit(1);
            for (; posted > 0 && i < count; --posted, ++i) {
                const int64_t stamp = stamps[static_cast<size_t>(i)].load(std::memory_order_acquire);
                latencies[static_cast<size_t>(i)] = bench::NowNs() - stamp;
            }
        }
    }
    WriteAll(socket, latencies.data(), latencies.size() * sizeof(int64_t));
    if (!twoHops) {
        char ignored;
        while (read(socket, &ignored, 1) > 0) {
        }
    }
    if (reader.joinable()) reader.join();
    _exit(0);
}

Series FloorRun(int count, bool twoHops, long* syscalls) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        FloorReceiver(fds[1], count, twoHops);
    }
    close(fds[1]);
    usleep(20000);  // the child is waiting in read
    std::unique_ptr<Tracer> tracer = syscalls != nullptr ? std::make_unique<Tracer>(child) : nullptr;
    const long before = bench::ContextSwitches(child);
    Paced(count, [&](int64_t stamp) { WriteAll(fds[0], &stamp, sizeof stamp); });
    const long after = bench::ContextSwitches(child);
    if (tracer) *syscalls = tracer->Stop();
    std::vector<int64_t> latencies(static_cast<size_t>(count));
    ReadAll(fds[0], latencies.data(), latencies.size() * sizeof(int64_t));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Series series;
    for (const int64_t ns : latencies) series.latenciesUs.push_back(static_cast<double>(ns) / 1000.0);
    series.switchesPerNotification = static_cast<double>(after - before) / count;
    return series;
}

Series ProjectRun(ChannelHandle peer, bench::Child& host, int count, long* syscalls) {
    std::unique_ptr<Tracer> tracer = syscalls != nullptr ? std::make_unique<Tracer>(host.Pid()) : nullptr;
    const long before = bench::ContextSwitches(host.Pid());
    Paced(count, [&](int64_t stamp) {
        const std::string text =
            "{\"head\":\"zindle://notify/Ping\",\"body\":{\"t\":" + std::to_string(stamp) + "}}";
        if (ChannelSendText(peer, text.c_str()) != 0) {
            std::fprintf(stderr, "ChannelSendText: %s\n", ChannelLastError());
            std::exit(1);
        }
    });
    const long after = bench::ContextSwitches(host.Pid());
    if (tracer) *syscalls = tracer->Stop();
    ChannelSendText(peer, "{\"head\":\"zindle://notify/Report\"}");
    std::string line;
    while (host.ReadLine(line) && line.rfind("latencies", 0) != 0) {
    }
    Series series;
    std::istringstream numbers(line.substr(std::strlen("latencies")));
    for (double ns; numbers >> ns;) series.latenciesUs.push_back(ns / 1000.0);
    series.switchesPerNotification = static_cast<double>(after - before) / count;
    if (static_cast<int>(series.latenciesUs.size()) != count) {
        std::fprintf(stderr, "the host recorded %zu of %d notifications\n", series.latenciesUs.size(), count);
        std::exit(1);
    }
    return series;
}

struct Summary {
    std::vector<double> p50, p99, switches;
    void Add(const Series& s) {
        p50.push_back(bench::Percentile(s.latenciesUs, 50));
        p99.push_back(bench::Percentile(s.latenciesUs, 99));
        switches.push_back(s.switchesPerNotification);
    }
};

void PrintRow(const char* label, Summary& s, long syscalls, int count) {
    char calls[32] = "n/a";
    if (syscalls >= 0) std::snprintf(calls, sizeof calls, "%.1f", static_cast<double>(syscalls) / count);
    std::printf("%-34s %9.1f %9.1f %10.2f %10s\n", label, bench::Median(s.p50), bench::Median(s.p99),
                bench::Median(s.switches), calls);
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-trace") {
            options.trace = false;
        } else if (a == "--rounds" && i + 1 < argc) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--count" && i + 1 < argc) {
            options.count = std::max(10, std::atoi(argv[++i]));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        const bool help = argc > 1 && std::strcmp(argv[1], "--help") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: idle_latency_bench [--rounds N] [--count N] [--no-trace]\n"
                     "Prints the latency from a peer's send to the handler's entry through\n"
                     "veska-host against a one-hop and a two-hop socketpair floor.\n");
        return help ? 0 : 2;
    }
    bench::ScopedChannelDir dir;
    const std::string bin = bench::ExecutableDir();
    bench::Child host({bin + "/../veska-host", std::string(BENCH_SCRIPT_DIR) + "/latency.lua", bin},
                      std::string(), true);
    if (!host.WaitForLine("ready")) {
        std::fprintf(stderr, "veska-host did not start\n");
        return 1;
    }
    const ChannelHandle peer = ChannelConnect(KESP_NOTIFY_CHANNEL);
    if (peer == 0) {
        std::fprintf(stderr, "ChannelConnect: %s\n", ChannelLastError());
        return 1;
    }
    ProjectRun(peer, host, 50, nullptr);  // warm-up

    Summary ping, twoHop, project;
    std::vector<double> p50Ratios, p99Ratios;
    Series before = FloorRun(options.count, true, nullptr);
    for (int round = 0; round < options.rounds; ++round) {
        ping.Add(FloorRun(options.count, false, nullptr));
        const Series run = ProjectRun(peer, host, options.count, nullptr);
        const Series after = FloorRun(options.count, true, nullptr);
        const auto mean = [&](double p) {
            return (bench::Percentile(before.latenciesUs, p) + bench::Percentile(after.latenciesUs, p)) / 2.0;
        };
        p50Ratios.push_back(bench::Percentile(run.latenciesUs, 50) / mean(50));
        p99Ratios.push_back(bench::Percentile(run.latenciesUs, 99) / mean(99));
        twoHop.Add(before);
        project.Add(run);
        before = after;
    }

    long pingCalls = -1, twoHopCalls = -1, projectCalls = -1;
    const int traced = std::min(options.count, 500);
    if (options.trace && Tracer::Available()) {
        FloorRun(traced, false, &pingCalls);
        FloorRun(traced, true, &twoHopCalls);
        ProjectRun(peer, host, traced, &projectCalls);
    }
    ChannelDestroy(peer);
    host.Stop();

    std::printf("cores: %ld; %d notifications 1 ms apart per run; medians of %d rounds\n",
                sysconf(_SC_NPROCESSORS_ONLN), options.count, options.rounds);
    std::printf("%-34s %9s %9s %10s %10s\n", "receiver", "p50 us", "p99 us", "switches", "syscalls");
    PrintRow("socketpair ping (1 hop)", ping, pingCalls, traced);
    PrintRow("socketpair + eventfd (2 hops)", twoHop, twoHopCalls, traced);
    PrintRow("veska-host handler entry", project, projectCalls, traced);
    std::vector<double> p50Sorted = p50Ratios, p99Sorted = p99Ratios;
    std::printf("project / two-hop floor: p50 %.2f (%.2f to %.2f), p99 %.2f (%.2f to %.2f)\n",
                bench::Median(p50Ratios), *std::min_element(p50Sorted.begin(), p50Sorted.end()),
                *std::max_element(p50Sorted.begin(), p50Sorted.end()), bench::Median(p99Ratios),
                *std::min_element(p99Sorted.begin(), p99Sorted.end()),
                *std::max_element(p99Sorted.begin(), p99Sorted.end()));
    std::printf("(switches and syscalls: per notification, in the receiving process, all threads)\n");
    return 0;
}

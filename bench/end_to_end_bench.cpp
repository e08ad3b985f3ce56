// end_to_end_bench: notifications per second from peer processes through
// veska-host to a counting Lua handler, against the in-process floor
// (notification_floor: json-c, head check, the body pushed straight into
// Lua, one protected call, on one thread). Every end-to-end run is
// bracketed by two floor runs on the same lines; the ratio of a round is the
// end-to-end rate over the mean of its two floors, and the median ratio over
// the rounds is printed per case, and beside it the same ratio of CPU time
// per notification (the floor's thread against the host's window thread,
// which does all the dispatching): the two ratios close together say the
// window thread's work sets the rate, a CPU ratio well above the rate's
// says it waited. Last, the fastest end-to-end run over the fastest floor
// run ("best/best"): the machine's other load only slows runs down, so this
// is the ratio it moves least. Before the cases, the host's resident
// memory over a long run; after them, when lua5.3 finds the cjson and socket.unix modules, the
// rate of a hand-made pipeline (LuaSocket reading newline-framed JSON from
// a Unix socket, lua-cjson decoding) as a comparison.
//
// Options: --rounds N (default 5), --scale F (multiplies the notification
// counts, default 1), --memory N (notifications of the memory run, default
// 1000000; 0 skips it).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

struct Options {
    int rounds = 5;
    double scale = 1.0;
    long memoryNotifications = 1000000;
};

struct Paths {
    std::string host, send, floor, lua, script, handmade, dir;
};

std::string Lines(const std::string& line, long count) {
    std::string text;
    text.reserve((line.size() + 1) * static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
        text += line;
        text += '\n';
    }
    return text;
}

// Notifications per second, and CPU time per notification in nanoseconds:
// of the floor's one thread, or of the host's window thread.
struct Run {
    double rate = 0.0;
    double cpuNs = 0.0;
};

Run FloorRun(const Paths& paths, const std::string& file) {
    bench::Child floor({paths.floor, paths.script, file}, std::string(), true);
    std::string line, last;
    Run run;
    while (floor.ReadLine(line)) {
        if (line.rfind("cpu-ns ", 0) == 0) run.cpuNs = std::atof(line.c_str() + 7);
        last = line;
    }
    floor.Wait();
    if (last.rfind("rate ", 0) != 0) {
        std::fprintf(stderr, "notification_floor gave no rate\n");
        std::exit(1);
    }
    run.rate = std::atof(last.c_str() + 5);
    return run;
}

// Arms the host's counter for count notifications.
void Expect(const Paths& paths, bench::Child& host, long count) {
    const std::string n = std::to_string(count);
    bench::Child send({paths.send, "--handler", "Expect", "--body", "{\"n\":" + n + "}"});
    send.Wait();
    if (!host.WaitForLine("expecting " + n)) {
        std::fprintf(stderr, "veska-host stopped\n");
        std::exit(1);
    }
}

// One end-to-end run: the peers send their files at once; the rate counts
// from their start to the handler's last call, and so does the window
// thread's CPU time.
Run EndToEndRun(const Paths& paths, bench::Child& host, const std::vector<std::string>& peerFiles, long total,
                bool acks = false) {
    Expect(paths, host, total);
    const int64_t cpuStart = bench::MainThreadCpuNs(host.Pid());
    const int64_t start = bench::NowNs();
    std::vector<std::unique_ptr<bench::Child>> peers;
    for (const std::string& file : peerFiles)
        peers.push_back(std::make_unique<bench::Child>(
            acks ? std::vector<std::string>{paths.send, "--lines", "--ack"} : std::vector<std::string>{paths.send, "--lines"},
            file));
    if (!host.WaitForLine("done")) {
        std::fprintf(stderr, "veska-host stopped\n");
        std::exit(1);
    }
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    const int64_t cpu = bench::MainThreadCpuNs(host.Pid()) - cpuStart;
    for (auto& peer : peers) peer->Wait();
    return Run{static_cast<double>(total) / seconds, static_cast<double>(cpu) / static_cast<double>(total)};
}

struct Case {
    std::string label;
    std::string notification;
    long count;
    int peers;
};

void RunCase(const Paths& paths, const Options& options, bench::Child& host, const Case& c) {
    const long perPeer = c.count / c.peers;
    const long total = perPeer * c.peers;
    const std::string all = paths.dir + "/all.txt";
    bench::WriteFile(all, Lines(c.notification, total));
    std::vector<std::string> peerFiles;
    const std::string share = Lines(c.notification, perPeer);
    for (int p = 0; p < c.peers; ++p) {
        peerFiles.push_back(paths.dir + "/peer" + std::to_string(p) + ".txt");
        bench::WriteFile(peerFiles.back(), share);
    }
    std::vector<double> floors, rates, ratios, cpuRatios, floorRuns;
    Run before = FloorRun(paths, all);
    floorRuns.push_back(before.rate);
    for (int round = 0; round < options.rounds; ++round) {
        const Run run = EndToEndRun(paths, host, peerFiles, total);
        const Run after = FloorRun(paths, all);
        floorRuns.push_back(after.rate);
        const double floor = (before.rate + after.rate) / 2.0;
        floors.push_back(floor);
        rates.push_back(run.rate);
        ratios.push_back(run.rate / floor);
        if (run.cpuNs > 0) cpuRatios.push_back((before.cpuNs + after.cpuNs) / 2.0 / run.cpuNs);
        before = after;
    }
    std::vector<double> sorted = ratios;
    const double median = bench::Median(sorted);
    std::sort(cpuRatios.begin(), cpuRatios.end());
    std::printf("%-26s %8ld %12.0f %12.0f %7.2f   (%.2f to %.2f)", c.label.c_str(), total, bench::Median(floors),
                bench::Median(rates), median, sorted.front(), sorted.back());
    if (!cpuRatios.empty())
        std::printf("   cpu %.2f (%.2f to %.2f)", bench::Median(cpuRatios), cpuRatios.front(), cpuRatios.back());
    // Other load only ever slows a run down: the fastest end-to-end run
    // over the fastest floor run is the ratio least moved by it.
    std::printf("   best/best %.2f\n", *std::max_element(rates.begin(), rates.end()) /
                                           *std::max_element(floorRuns.begin(), floorRuns.end()));
    std::fflush(stdout);
}

// kesp-send --lines --ack against --lines, round by round in the same run:
// each acknowledged run is bracketed by two plain ones.
void RunAckCase(const Paths& paths, const Options& options, bench::Child& host, const Case& c) {
    const long perPeer = c.count / c.peers;
    const long total = perPeer * c.peers;
    std::vector<std::string> peerFiles;
    const std::string share = Lines(c.notification, perPeer);
    for (int p = 0; p < c.peers; ++p) {
        peerFiles.push_back(paths.dir + "/ack" + std::to_string(p) + ".txt");
        bench::WriteFile(peerFiles.back(), share);
    }
    std::vector<double> plains, acked, ratios;
    Run before = EndToEndRun(paths, host, peerFiles, total);
    for (int round = 0; round < options.rounds; ++round) {
        const Run run = EndToEndRun(paths, host, peerFiles, total, true);
        const Run after = EndToEndRun(paths, host, peerFiles, total);
        const double plain = (before.rate + after.rate) / 2.0;
        plains.push_back(plain);
        acked.push_back(run.rate);
        ratios.push_back(run.rate / plain);
        before = after;
    }
    std::vector<double> sorted = ratios;
    const double median = bench::Median(sorted);
    std::printf("%-26s %8ld %12.0f %12.0f %7.2f   (%.2f to %.2f)\n", c.label.c_str(), total, bench::Median(plains),
                bench::Median(acked), median, sorted.front(), sorted.back());
    std::fflush(stdout);
}

void RunMemory(const Paths& paths, const Options& options, bench::Child& host) {
    if (options.memoryNotifications <= 0) return;
    const long chunk = 100000;
    const std::string file = paths.dir + "/memory.txt";
    bench::WriteFile(file, Lines(bench::kSmallNotification, chunk));
    const long chunks = std::max(1L, options.memoryNotifications / chunk);
    long first = 0, peak = 0, last = 0;
    for (long i = 0; i < chunks; ++i) {
        EndToEndRun(paths, host, {file}, chunk);
        last = bench::ResidentKiB(host.Pid());
        if (i == 0) first = last;
        peak = std::max(peak, last);
    }
    std::printf("host memory over %ld notifications: %.1f MB after the first %ld, %.1f MB at the end, "
                "%.1f MB at most\n",
                chunks * chunk, first / 1024.0, chunk, last / 1024.0, peak / 1024.0);
}

// The hand-made pipeline: one peer writes the lines to a Unix socket that a
// lua5.3 script reads with LuaSocket and decodes with lua-cjson.
bool HandmadeAvailable(const Paths& paths) {
    bench::Child probe({paths.lua, "-e", "require 'cjson' require 'socket.unix'"});
    return probe.Wait() == 0;
}

double HandmadeRate(const Paths& paths, const std::string& file, long total) {
    const std::string socketPath = paths.dir + "/handmade.sock";
    unlink(socketPath.c_str());
    bench::Child pipeline({paths.lua, paths.handmade, socketPath, paths.script, std::to_string(total)},
                          std::string(), true);
    if (!pipeline.WaitForLine("listening")) return 0.0;
    const int64_t start = bench::NowNs();
    const pid_t writer = bench::StartSocketWriter(socketPath, file);
    const bool done = pipeline.WaitForLine("done");
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    int status = 0;
    waitpid(writer, &status, 0);
    pipeline.Stop();
    return done ? static_cast<double>(total) / seconds : 0.0;
}

void RunHandmade(const Paths& paths, const Options& options, bench::Child& host) {
    if (!HandmadeAvailable(paths)) {
        std::printf("hand-made pipeline: skipped (lua5.3 lacks the cjson or socket.unix module; Debian "
                    "packages lua-cjson and lua-socket)\n");
        return;
    }
    const long total = static_cast<long>(200000 * options.scale);
    const std::string file = paths.dir + "/handmade.txt";
    bench::WriteFile(file, Lines(bench::kSmallNotification, total));
    std::vector<double> handmade, project;
    for (int round = 0; round < options.rounds; ++round) {
        handmade.push_back(HandmadeRate(paths, file, total));
        project.push_back(EndToEndRun(paths, host, {file}, total).rate);
    }
    const double h = bench::Median(handmade);
    const double p = bench::Median(project);
    std::printf("hand-made pipeline (lua-cjson + LuaSocket, 1 peer, small): %.0f/s; project %.0f/s; "
                "hand-made / project %.2f\n",
                h, p, h / p);
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return false;
        if (i + 1 >= argc) return false;
        if (a == "--rounds") {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--scale") {
            options.scale = std::atof(argv[++i]);
            if (options.scale <= 0) return false;
        } else if (a == "--memory") {
            options.memoryNotifications = std::atol(argv[++i]);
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
        const bool help = argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        std::fprintf(help ? stdout : stderr,
                     "usage: end_to_end_bench [--rounds N] [--scale F] [--memory N]\n"
                     "Runs veska-host and kesp-send peers as processes and prints notifications per\n"
                     "second against the in-process floor measured around each run.\n");
        return help ? 0 : 2;
    }
    bench::ScopedChannelDir dir;
    const std::string bin = bench::ExecutableDir();
    Paths paths{bin + "/../veska-host", bin + "/../kesp-send", bin + "/notification_floor", BENCH_LUA53,
                std::string(BENCH_SCRIPT_DIR) + "/count.lua", std::string(BENCH_SCRIPT_DIR) + "/handmade_pipeline.lua",
                dir.Path()};

    bench::Child host({paths.host, paths.script}, std::string(), true);
    if (!host.WaitForLine("ready")) {
        std::fprintf(stderr, "veska-host did not start\n");
        return 1;
    }
    std::printf("cores: %ld; rounds: %d; ratio = end to end / floor (median, range over rounds)\n",
                sysconf(_SC_NPROCESSORS_ONLN), options.rounds);
    std::fflush(stdout);
    // The memory run comes first, before large bodies have grown the heap.
    RunMemory(paths, options, host);
    std::printf("%-26s %8s %12s %12s %7s\n", "case", "count", "floor/s", "e2e/s", "ratio");
    const auto scaled = [&](long n) { return std::max(16L, static_cast<long>(n * options.scale)); };
    const std::string big41 = bench::BigNotification(41 * 1024);
    const std::string big1m = bench::BigNotification(1024 * 1024);
    const Case cases[] = {
        {"121 B, 1 peer", bench::kSmallNotification, scaled(200000), 1},
        {"121 B, 4 peers", bench::kSmallNotification, scaled(200000), 4},
        {"121 B, 16 peers", bench::kSmallNotification, scaled(200000), 16},
        {"41 KB body, 1 peer", big41, scaled(1500), 1},
        {"1 MiB body, 1 peer", big1m, scaled(60), 1},
    };
    for (const Case& c : cases) RunCase(paths, options, host, c);
    RunHandmade(paths, options, host);
    std::printf("%-26s %8s %12s %12s %7s\n", "--lines --ack / --lines", "count", "lines/s", "ack/s", "ratio");
    const Case ackCases[] = {
        {"121 B, 1 peer, --ack", bench::kSmallNotification, scaled(200000), 1},
        {"121 B, 4 peers, --ack", bench::kSmallNotification, scaled(200000), 4},
        {"41 KB body, 1 peer, --ack", big41, scaled(1500), 1},
    };
    for (const Case& c : ackCases) RunAckCase(paths, options, host, c);
    host.Stop();
    return 0;
}

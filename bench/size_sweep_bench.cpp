// Notifications of every size and shape through the project against the
// pipeline a Lua user would build instead, in the same run: veska-host with
// one kesp-send peer, against stock lua5.3 with a luv Unix-socket server
// and lua-cjson (scripts/luv_pipeline.lua), the same notes and the same
// counting handler (scripts/count.lua). Sizes 100 B to 16 MiB; shapes:
// records, strings, number arrays, deep nesting (29 levels inside the body),
// an object of many keys, an array of empty arrays. Rounds alternate the two
// pipelines; each figure is the median of the rounds. Prints the rates, the
// ratio project / luv (above 1: the project is faster), the host window
// thread's CPU per byte, and then, per shape, the peak resident memory that
// one 16 MiB notification adds to the host and to the luv pipeline, in
// multiples of its size (the ratio below 1: the project needs less).
// Options: --rounds N (default 5), --bytes B (bytes sent per case, default
// 48 MiB), --shapes a,b (a subset), --sizes a,b (a subset of the sizes, in
// bytes), --no-peak (skip the peak memory table).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "body_shapes.h"
#include "bench_support.h"

namespace {

struct Paths {
    std::string host, send, lua, script, luv, dir;
};

// The body is nested in the document at the depth the dispatch reads it.
const std::vector<bench::BodyShape> kShapes = bench::BodyShapes(28);

// The notification for Count with a body of about size bytes in all.
std::string Note(const bench::BodyShape& shape, size_t size) {
    const std::string head = "{\"head\":\"zindle://notify/Count\",\"body\":";
    const size_t room = size > head.size() + 8 ? size - head.size() - 1 : 8;
    return head + shape.make(std::min(room, (size_t{16} << 20) - head.size() - 64)) + "}";
}

void WriteLines(const std::string& path, const std::string& line, long count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (long i = 0; i < count; ++i) out << line << '\n';
}

void Expect(const Paths& paths, bench::Child& host, long count) {
    const std::string n = std::to_string(count);
    bench::Child send({paths.send, "--handler", "Expect", "--body", "{\"n\":" + n + "}"});
    send.Wait();
    if (!host.WaitForLine("expecting " + n)) {
        std::fprintf(stderr, "veska-host stopped\n");
        std::exit(1);
    }
}

struct Run {
    double rate = 0;
    double cpuNsPerByte = 0;
};

Run ProjectRun(const Paths& paths, bench::Child& host, const std::string& file, long count, size_t bytes) {
    Expect(paths, host, count);
    const int64_t cpu = bench::MainThreadCpuNs(host.Pid());
    const int64_t start = bench::NowNs();
    bench::Child peer({paths.send, "--lines"}, file);
    if (!host.WaitForLine("done")) {
        std::fprintf(stderr, "veska-host stopped\n");
        std::exit(1);
    }
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    const double used = static_cast<double>(bench::MainThreadCpuNs(host.Pid()) - cpu);
    peer.Wait();
    return Run{static_cast<double>(count) / seconds, used / static_cast<double>(bytes * static_cast<size_t>(count))};
}

Run LuvRun(const Paths& paths, const std::string& file, long count) {
    const std::string socketPath = paths.dir + "/luv.sock";
    unlink(socketPath.c_str());
    bench::Child pipeline({paths.lua, paths.luv, socketPath, paths.script, std::to_string(count)}, std::string(), true);
    if (!pipeline.WaitForLine("listening")) return Run{};
    const int64_t start = bench::NowNs();
    const pid_t writer = bench::StartSocketWriter(socketPath, file);
    const bool done = pipeline.WaitForLine("done");
    const double seconds = static_cast<double>(bench::NowNs() - start) / 1e9;
    waitpid(writer, nullptr, 0);
    pipeline.Stop();
    return Run{done ? static_cast<double>(count) / seconds : 0.0, 0};
}

long StatusKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// The peak resident memory that one notification adds to a process that has
// just started, which is given its peak reset through clear_refs first.
struct PeakProbe {
    explicit PeakProbe(pid_t pid) : pid_(pid) {
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        before_ = StatusKiB(pid, "VmRSS:");
    }
    double AddedBytes() const { return static_cast<double>(StatusKiB(pid_, "VmHWM:") - before_) * 1024.0; }

private:
    pid_t pid_;
    long before_;
};

double HostPeakAdded(const Paths& paths, const std::string& file) {
    bench::Child host({paths.host, paths.script}, std::string(), true);
    if (!host.WaitForLine("ready")) return -1;
    Expect(paths, host, 1);
    const PeakProbe probe(host.Pid());
    bench::Child peer({paths.send, "--lines"}, file);
    host.WaitForLine("done");
    peer.Wait();
    const double added = probe.AddedBytes();
    host.Stop();
    return added;
}

// The same for the luv pipeline: its read buffers, the line, lua-cjson's
// work and the table it builds.
double LuvPeakAdded(const Paths& paths, const std::string& file) {
    const std::string socketPath = paths.dir + "/luv.sock";
    unlink(socketPath.c_str());
    bench::Child pipeline({paths.lua, paths.luv, socketPath, paths.script, "1"}, std::string(), true);
    if (!pipeline.WaitForLine("listening")) return -1;
    const PeakProbe probe(pipeline.Pid());
    const pid_t writer = bench::StartSocketWriter(socketPath, file);
    pipeline.WaitForLine("done");
    waitpid(writer, nullptr, 0);
    const double added = probe.AddedBytes();
    pipeline.Stop();
    return added;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    size_t perCase = size_t{48} << 20;
    std::string only;
    std::vector<size_t> sizes = {100, 1024, 10 * 1024, 100 * 1024, 1 << 20, 16 << 20};
    bool peak = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--bytes" && i + 1 < argc) perCase = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--shapes" && i + 1 < argc) only = "," + std::string(argv[++i]) + ",";
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const char* cursor = argv[++i]; *cursor != '\0';) {
                char* end = nullptr;
                const size_t size = std::strtoull(cursor, &end, 10);
                if (end == cursor || size == 0) break;
                sizes.push_back(size);
                cursor = *end == ',' ? end + 1 : end;
            }
            if (sizes.empty()) {
                std::fprintf(stderr, "size_sweep_bench: --sizes takes sizes in bytes, such as 1024,1048576\n");
                return 2;
            }
        } else if (a == "--no-peak") peak = false;
        else {
            std::fprintf(a == "--help" ? stdout : stderr,
                         "usage: size_sweep_bench [--rounds N] [--bytes B] [--shapes a,b] [--sizes a,b] [--no-peak]\n");
            return a == "--help" ? 0 : 2;
        }
    }
    bench::ScopedChannelDir dir;
    const std::string bin = bench::ExecutableDir();
    const Paths paths{bin + "/../veska-host", bin + "/../kesp-send", BENCH_LUA53,
                      std::string(BENCH_SCRIPT_DIR) + "/count.lua", std::string(BENCH_SCRIPT_DIR) + "/luv_pipeline.lua",
                      dir.Path()};
    {
        bench::Child probe({paths.lua, "-e", "require 'cjson' require 'luv'"});
        if (probe.Wait() != 0) {
            std::printf("size_sweep_bench: lua5.3 lacks cjson or luv (Debian lua-cjson, lua-luv)\n");
            return 1;
        }
    }
    bench::Child host({paths.host, paths.script}, std::string(), true);
    if (!host.WaitForLine("ready")) return 1;
    std::printf("size_sweep_bench: median of %d interleaved rounds, %zu MiB per case\n", rounds, perCase >> 20);
    std::printf("%-13s %9s %6s %11s %11s %8s %9s\n", "shape", "bytes", "notes", "project/s", "luv/s", "ratio",
                "host ns/B");
    const std::string file = paths.dir + "/notes.txt";
    for (const bench::BodyShape& shape : kShapes) {
        if (!only.empty() && only.find("," + std::string(shape.name) + ",") == std::string::npos) continue;
        for (const size_t size : sizes) {
            const std::string note = Note(shape, size);
            const long count = static_cast<long>(std::clamp<size_t>(perCase / note.size(), 3, 200000));
            WriteLines(file, note, count);
            std::vector<double> project, luv, cpu;
            for (int r = 0; r < rounds; ++r) {
                const Run p = ProjectRun(paths, host, file, count, note.size());
                project.push_back(p.rate);
                cpu.push_back(p.cpuNsPerByte);
                luv.push_back(LuvRun(paths, file, count).rate);
            }
            const double p = bench::Median(project), l = bench::Median(luv);
            std::printf("%-13s %9zu %6ld %11.1f %11.1f %8.2f %9.2f\n", shape.name, note.size(), count, p, l, p / l,
                        bench::Median(cpu));
            std::fflush(stdout);
        }
    }
    host.Stop();
    if (!peak) return 0;
    std::printf("\npeak resident memory one 16 MiB notification adds (multiples of its size), median of %d\n",
                std::min(rounds, 3));
    std::printf("%-13s %9s %8s %8s %8s\n", "shape", "bytes", "project", "luv", "ratio");
    for (const bench::BodyShape& shape : kShapes) {
        if (!only.empty() && only.find("," + std::string(shape.name) + ",") == std::string::npos) continue;
        const std::string note = Note(shape, 16 << 20);
        WriteLines(file, note, 1);
        std::vector<double> project, luv;
        for (int r = 0; r < std::min(rounds, 3); ++r) {
            project.push_back(HostPeakAdded(paths, file));
            luv.push_back(LuvPeakAdded(paths, file));
        }
        const double size = static_cast<double>(note.size());
        const double p = bench::Median(project) / size, l = bench::Median(luv) / size;
        std::printf("%-13s %9zu %8.1f %8.1f %8.2f\n", shape.name, note.size(), p, l, p / l);
        std::fflush(stdout);
    }
    return 0;
}

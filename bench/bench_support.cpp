/*
 * Gives the benchmarks their clock, statistics, child processes, /proc readings and test
 * notifications. A ScopedChannelDir has to exist before the children that use the channel are
 * started, because each Child receives the environment as it stands at its spawn. A captured
 * child's output goes through a pipe into a buffer, from which ReadLine cuts lines and WaitForLine
 * looks for a marker. The /proc readers give 0 when there is nothing to read, while failed setup
 * steps such as a spawn end the benchmark.
 */
#include "bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace bench {

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Median(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Takes a copy, so the caller's order is kept. For ten values and p = 95 the rank is ceil(9.5) =
// 10, the largest value; p = 0 gives rank 0, which the clamp raises to 1, the smallest.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

ScopedChannelDir::ScopedChannelDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/veska-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    path_ = pattern;
    setenv("KESP_IPC_DIR", path_.c_str(), 1);
}

ScopedChannelDir::~ScopedChannelDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdinPath, bool captureStdout) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (captureStdout) {
        // Close-on-exec keeps both pipe ends out of children started later; a stray copy of the
        // write end would hold back end of output. The duplicate on descriptor 1 does not carry
        // the flag, so this child keeps its standard output.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            std::perror("pipe2");
            std::exit(1);
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    }
    // The program is not searched for in PATH, so args[0] must be a usable path.
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (captureStdout) {
        // While the parent held a write end, read would never report end of output.
        close(pipeFds[1]);
        out_ = pipeFds[0];
    }
    // posix_spawn returns the error number itself, hence strerror(rc).
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
        std::exit(1);
    }
}

Child::~Child() {
    if (!waited_) Stop();
    if (out_ >= 0) close(out_);
}

// One read may bring several lines or part of one, so whatever follows the first newline stays in
// buffered_ for the next call. Text after the last newline is not returned as a line.
bool Child::ReadLine(std::string& line) {
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = out_ >= 0 ? read(out_, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

// Lines before the match are consumed and lost to later reads.
bool Child::WaitForLine(const std::string& expected) {
    std::string line;
    while (ReadLine(line)) {
        if (line == expected) return true;
    }
    return false;
}

// Only the first call reaps the child and gets its status; later calls return -1, since the pid
// may by then belong to another process.
int Child::Wait() {
    if (waited_) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that SIGTERM kills yields -1; one that catches it and exits yields its exit status.
int Child::Stop() {
    if (waited_) return -1;
    kill(pid_, SIGTERM);
    return Wait();
}

namespace {

// The name must stand at the start of the line, so "voluntary_ctxt_switches:" does not match the
// "nonvoluntary" line. atol skips the blanks after the colon and stops at a unit such as kB.
long StatusField(const std::string& path, const char* field) {
    std::ifstream in(path);
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
    }
    return 0;
}

}  // namespace

long ContextSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    // A thread that ends during the scan adds 0, because its status file no longer opens.
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string status = tasks + "/" + entry->d_name + "/status";
        total += StatusField(status, "voluntary_ctxt_switches:");
        total += StatusField(status, "nonvoluntary_ctxt_switches:");
    }
    closedir(dir);
    return total;
}

int64_t MainThreadCpuNs(pid_t pid) {
    // The main thread's id equals the pid; the first number in schedstat is its time on the CPU.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    int64_t ns = 0;
    return in >> ns ? ns : 0;
}

long ResidentKiB(pid_t pid) { return StatusField("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }

std::string ExecutableDir() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

const char kSmallNotification[] =
    "{\"head\":\"zindle://notify/Count\",\"body\":{\"symbol\":\"ACME\",\"price\":101.25,\"qty\":7,"
    "\"side\":\"buy\",\"ts\":\"2026-12-22T15:00:00Z\"}}";

std::string BigNotification(size_t bytes) {
    std::string body = "{\"trades\":[";
    // A record takes roughly 100 bytes, so the loop stops when another might pass the requested
    // size. The body starts with 11 characters, so a request of 111 bytes or fewer gives an empty
    // list.
    for (int i = 0; body.size() + 100 < bytes; ++i) {
        if (i > 0) body += ',';
        body += "{\"symbol\":\"ACME\",\"price\":" + std::to_string(100 + i % 50) + ".25,\"qty\":" +
                std::to_string(i % 97) + ",\"side\":\"" + (i % 2 ? "buy" : "sell") +
                "\",\"ts\":\"2026-12-22T15:00:00Z\",\"id\":" + std::to_string(i) + "}";
    }
    body += "]}";
    return "{\"head\":\"zindle://notify/Count\",\"body\":" + body + "}";
}

pid_t StartSocketWriter(const std::string& socketPath, const std::string& file) {
    const pid_t writer = fork();
    // The parent, or a failed fork with -1, returns here; the rest runs in the child. The socket
    // must already be listening, and the caller reaps the pid.
    if (writer != 0) return writer;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    FILE* in = std::fopen(file.c_str(), "rb");
    static char buffer[1 << 16];
    size_t n;
    while (in != nullptr && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        // write may accept only part of the chunk, so it continues from the first unsent byte.
        for (size_t done = 0; done < n;) {
            const ssize_t w = write(fd, buffer + done, n - done);
            if (w <= 0) _exit(1);
            done += static_cast<size_t>(w);
        }
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, whose pending output
    // would otherwise appear twice.
    _exit(0);
}

}  // namespace bench

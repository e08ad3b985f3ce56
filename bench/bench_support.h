// Small helpers shared by the benchmarks that run real processes: child
// processes with redirected standard streams, a private channel directory,
// clocks, medians, the context-switch counters of a process and the
// notifications the throughput benchmarks send.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Monotonic clock in nanoseconds (CLOCK_MONOTONIC, the clock every process
// of the benchmark shares).
int64_t NowNs();

// Median of the values (the mean of the middle two for an even count); 0
// for none. The vector is sorted in place.
double Median(std::vector<double>& values);

// Percentile p (0 to 100) of the values by nearest rank; 0 for none.
double Percentile(std::vector<double> values, double p);

// A private channel directory (mode 0700) set as $KESP_IPC_DIR for this
// process and its children; removed with what is left in it at destruction.
class ScopedChannelDir {
public:
    ScopedChannelDir();
    ~ScopedChannelDir();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A child process. stdinPath (empty: /dev/null) becomes its standard input;
// with captureStdout its standard output is a pipe read by ReadLine.
// Standard error is inherited. Exits the benchmark when it cannot start.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& stdinPath = std::string(),
          bool captureStdout = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    // Next line of the child's standard output, without its line end; false
    // at end of output.
    bool ReadLine(std::string& line);
    // Reads lines until one equals expected; false at end of output.
    bool WaitForLine(const std::string& expected);
    // Waits for the child to end and returns its exit status (-1 when it did
    // not exit normally).
    int Wait();
    // Sends SIGTERM and waits.
    int Stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    bool waited_ = false;
};

// Voluntary plus involuntary context switches of all threads of a process.
long ContextSwitches(pid_t pid);

// CPU time a process's main thread has run, in nanoseconds (its
// /proc/PID/task/PID/schedstat); 0 when it cannot be read.
int64_t MainThreadCpuNs(pid_t pid);

// Resident set size of a process in KiB.
long ResidentKiB(pid_t pid);

// Directory of the running benchmark's executable.
std::string ExecutableDir();

// The 121-byte notification of the small cases.
extern const char kSmallNotification[];

// A notification for the handler Count whose body is a list of trade
// records, of about the given size.
std::string BigNotification(size_t bytes);

// Writes text to a new file; exits the benchmark on failure.
void WriteFile(const std::string& path, const std::string& text);

// Starts a child process that connects to the Unix socket at socketPath,
// writes the whole file into it and exits (0 when all was written); returns
// its pid, or -1 when it could not be started.
pid_t StartSocketWriter(const std::string& socketPath, const std::string& file);

}  // namespace bench

// A child process for end-to-end tests: started with posix_spawn, its
// standard output and error read through pipes, every wait bounded. A child
// still running when the object goes away is killed, so a broken test never
// leaves a process behind or hangs the test run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Duration = std::chrono::milliseconds;

// How a child ended.
struct ExitStatus {
    bool exited = false;  // true: ended with code; false: ended by signal
    int code = -1;
    int signal = 0;
    std::string Describe() const;
};

class Process {
public:
    // Starts program with args (argv[0] is the program path). With pipeStdin
    // the child's standard input is a pipe fed by Write; otherwise /dev/null.
    Process(const std::string& program, const std::vector<std::string>& args, bool pipeStdin = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return pid_ > 0; }
    const std::string& StartError() const { return startError_; }
    pid_t Pid() const { return pid_; }

    bool Write(const std::string& bytes);
    void CloseStdin();

    // Waits until a complete line of standard output equal to line appears
    // after the lines already matched by earlier calls; moves past it.
    bool WaitForLine(const std::string& line, Duration timeout);
    // The same for the first line that starts with prefix; returns the line.
    std::optional<std::string> WaitForLineStartingWith(const std::string& prefix, Duration timeout);
    // Waits until standard error contains text anywhere.
    bool WaitForStderr(const std::string& text, Duration timeout);
    // While paused, nothing reads the child's standard error: its pipe fills
    // up as if nobody listened. Reading goes on when the pause ends.
    void PauseStderr(bool paused) { stderrPaused_ = paused; }
    // Reads what the child's standard error holds now, without waiting.
    void DrainStderr();
    // Reads what comes on either stream within timeout (one pass), so that
    // a child that writes a lot does not block on a full pipe while the
    // test waits for another process.
    void ReadOutput(Duration timeout) { Pump(timeout); }

    // Complete lines of standard output read so far (without line ends).
    const std::vector<std::string>& Lines() const { return lines_; }
    const std::string& Err() const { return err_; }
    // Both streams, for failure messages.
    std::string Describe() const;

    bool Signal(int signal);
    // Whether the child has ended, without waiting (it is reaped then, and
    // reading its output may have reaped it already).
    bool Ended();
    // Waits for the child to end, reading its output meanwhile; the output
    // is complete afterwards. On time-out the child is killed and nothing
    // is returned.
    std::optional<ExitStatus> WaitExit(Duration timeout);

private:
    // Reads what the pipes have, waiting at most timeout for something.
    void Pump(Duration timeout);
    void TakeOutput(const char* data, size_t size);
    bool TryReap(int options);
    void KillAndReap();

    pid_t pid_ = -1;
    int pidFd_ = -1;
    int stdinFd_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<ExitStatus> status_;
    std::string startError_;
    std::string out_, err_, partial_;
    std::vector<std::string> lines_;
    size_t cursor_ = 0;
    bool stderrPaused_ = false;
};

}  // namespace e2e

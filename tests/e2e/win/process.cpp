// The child process of the end-to-end tests on Windows: CreateProcessA with
// anonymous pipes for the standard streams, read with PeekNamedPipe so that
// every wait is bounded. A child still running when the object goes away is
// terminated.
//
// Two things differ from Linux and are mapped here:
// - Signal(SIGTERM or SIGINT) posts WM_QUIT to the child's first thread,
//   which is what veska-host's console handler does on Ctrl+C; Windows has
//   no signals to send to another process.
// - Under Wine (WINEDEBUG=+debugstr) the debugger output arrives on standard
//   error as `XXXX:warn:debugstr:OutputDebugStringA "text"`. Such lines are
//   turned back into the text itself, one line each, as a debugger shows it
//   and as the Linux platform layer writes it.
#include "process.h"

#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The handles behind a Process, which the header keeps as ints.
struct Child {
    HANDLE process = nullptr;
    DWORD thread = 0;
    HANDLE in = nullptr, out = nullptr, err = nullptr;
    std::string errPartial;  // standard error is taken in whole lines
};
std::map<const Process*, Child>& Children() {
    static std::map<const Process*, Child> children;
    return children;
}

void CloseHandleOnce(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

// One argument quoted as the C runtime parses a command line.
std::string Quote(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// Wine's debugstr trace of OutputDebugStringA, unescaped; false for other lines.
bool DebugStringText(const std::string& line, std::string* text) {
    const std::string marker = ":debugstr:OutputDebugStringA \"";
    const size_t at = line.find(marker);
    if (at == std::string::npos || line.size() < at + marker.size() + 1 || line.back() != '"') return false;
    const std::string quoted = line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
    text->clear();
    for (size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            *text += quoted[i];
            continue;
        }
        const char e = quoted[++i];
        switch (e) {
            case 'n': *text += '\n'; break;
            case 'r': *text += '\r'; break;
            case 't': *text += '\t'; break;
            case 'x':  // \xNN
                if (i + 2 < quoted.size()) {
                    *text += static_cast<char>(std::strtol(quoted.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            default:
                if (e >= '0' && e <= '7' && i + 2 < quoted.size()) {  // \ooo
                    *text += static_cast<char>(std::strtol(quoted.substr(i, 3).c_str(), nullptr, 8));
                    i += 2;
                } else {
                    *text += e;
                }
                break;
        }
    }
    while (!text->empty() && text->back() == '\n') text->pop_back();
    return true;
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string ExitStatus::Describe() const { return "exit code " + std::to_string(code); }

Process::Process(const std::string& program, const std::vector<std::string>& args, bool pipeStdin) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inRead = nullptr, inWrite = nullptr, outRead = nullptr, outWrite = nullptr, errRead = nullptr,
           errWrite = nullptr;
    bool ok = CreatePipe(&outRead, &outWrite, &inherit, 0) && CreatePipe(&errRead, &errWrite, &inherit, 0);
    if (ok && pipeStdin) ok = CreatePipe(&inRead, &inWrite, &inherit, 0);
    if (ok && !pipeStdin)
        inRead = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
    // Only the child's ends are inherited.
    for (HANDLE h : {inWrite, outRead, errRead})
        if (h) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine = Quote(program);
    for (const std::string& a : args) commandLine += " " + Quote(a);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    if (ok)
        ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                            &info);
    if (!ok) startError_ = "cannot start " + program + ": error " + std::to_string(GetLastError());
    for (HANDLE h : {inRead, outWrite, errWrite})
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    Child child;
    child.in = inWrite;
    child.out = outRead;
    child.err = errRead;
    if (ok) {
        CloseHandle(info.hThread);
        child.process = info.hProcess;
        child.thread = info.dwThreadId;
        pid_ = static_cast<pid_t>(info.dwProcessId);
        outFd_ = errFd_ = 1;  // open; the handles live in Children()
        stdinFd_ = pipeStdin ? 1 : -1;
    } else {
        for (HANDLE* h : {&child.in, &child.out, &child.err}) CloseHandleOnce(*h);
    }
    Children()[this] = child;
}

Process::~Process() {
    Child& child = Children()[this];
    if (pid_ > 0 && !status_) KillAndReap();
    for (HANDLE* h : {&child.in, &child.out, &child.err, &child.process}) CloseHandleOnce(*h);
    Children().erase(this);
}

bool Process::Write(const std::string& bytes) {
    Child& child = Children()[this];
    size_t done = 0;
    while (child.in && done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(child.in, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0)
            return false;
        done += n;
    }
    return done == bytes.size();
}

void Process::CloseStdin() {
    CloseHandleOnce(Children()[this].in);
    stdinFd_ = -1;
}

void Process::TakeOutput(const char* data, size_t size) {
    out_.append(data, size);
    partial_.append(data, size);
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = partial_.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines_.push_back(line);
    }
    partial_.erase(0, start);
}

void Process::Pump(Duration timeout) {
    Child& child = Children()[this];
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool got = false;
        for (HANDLE* pipe : {&child.out, &child.err}) {
            if (!*pipe) continue;
            DWORD available = 0;
            if (!PeekNamedPipe(*pipe, nullptr, 0, nullptr, &available, nullptr)) {
                CloseHandleOnce(*pipe);
                (pipe == &child.out ? outFd_ : errFd_) = -1;
                continue;
            }
            if (available == 0) continue;
            char buffer[65536];
            DWORD n = 0;
            if (!ReadFile(*pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) continue;
            got = true;
            if (pipe == &child.out) {
                TakeOutput(buffer, n);
                continue;
            }
            child.errPartial.append(buffer, n);
            size_t start = 0;
            for (size_t end; (end = child.errPartial.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = child.errPartial.substr(start, end - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string text;
                err_ += (DebugStringText(line, &text) ? text : line) + "\n";
            }
            child.errPartial.erase(0, start);
        }
        if (got || Clock::now() >= deadline || (!child.out && !child.err)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5, RemainingMs(deadline) + 1)));
    }
}

bool Process::WaitForLine(const std::string& line, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = cursor_; i < lines_.size(); ++i) {
            if (lines_[i] == line) {
                cursor_ = i + 1;
                return true;
            }
        }
        if (outFd_ < 0 || Clock::now() >= deadline) return false;
        Pump(Duration(RemainingMs(deadline)));
    }
}

bool Process::WaitForStderr(const std::string& text, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (err_.find(text) != std::string::npos) return true;
        if (errFd_ < 0 || Clock::now() >= deadline) return false;
        Pump(Duration(RemainingMs(deadline)));
    }
}

std::string Process::Describe() const {
    std::string text = "--- stdout ---\n" + out_;
    if (!partial_.empty()) text += "\n";
    return text + "--- stderr ---\n" + err_;
}

bool Process::Signal(int signal) {
    if (pid_ <= 0 || status_ || (signal != SIGTERM && signal != SIGINT)) return false;
    return PostThreadMessageW(Children()[this].thread, WM_QUIT, 0, 0) != 0;
}

bool Process::TryReap(int options) {
    if (status_) return true;
    Child& child = Children()[this];
    if (WaitForSingleObject(child.process, options ? 0 : INFINITE) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(child.process, &code);
    ExitStatus status;
    status.exited = true;
    status.code = static_cast<int>(code);
    status_ = status;
    return true;
}

std::optional<ExitStatus> Process::WaitExit(Duration timeout) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    while (!TryReap(1)) {
        if (Clock::now() >= deadline) {
            KillAndReap();
            return std::nullopt;
        }
        Pump(Duration(std::min(RemainingMs(deadline), 20)));
    }
    // The child is gone: what it wrote is in the pipes up to their end.
    const auto drainDeadline = Clock::now() + Duration(2000);
    while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainDeadline) Pump(Duration(RemainingMs(drainDeadline)));
    return status_;
}

void Process::KillAndReap() {
    if (status_) return;
    TerminateProcess(Children()[this].process, 255);
    TryReap(0);
}

}  // namespace e2e

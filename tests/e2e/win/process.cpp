// The child process of the end-to-end tests on Windows: CreateProcessA with
// anonymous pipes for the standard streams, read with PeekNamedPipe so that
// every wait is bounded. A child still running when the object goes away is
// terminated.
//
// Two things differ from Linux and are mapped here:
// - The debugger output (OutputDebugStringA) is read as a debugger reads it:
//   children run under this process as their debugger, and each text they
//   send becomes one line of the child's standard error, as the Linux
//   platform layer writes it. (Wine's +debugstr trace of a child goes to
//   the Unix standard error that Wine itself inherited, not to the child's
//   standard error handle, so it cannot be read per child.)
// - Signal(SIGTERM or SIGINT) posts WM_QUIT to the child's first thread,
//   which is what veska-host's console handler does on Ctrl+C; Windows has
//   no signals to send to another process.
//
// Debug events stop the child until they are continued, so every Pump, of
// any child, serves the debug events of all children.
#include "process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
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
    DWORD pid = 0;
    DWORD thread = 0;
    HANDLE in = nullptr, out = nullptr, err = nullptr;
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

// The text of an OUTPUT_DEBUG_STRING_EVENT, read from the child's memory.
std::string DebugText(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    const size_t units = info.nDebugStringLength;
    std::string text;
    if (info.fUnicode) {
        std::wstring wide(units, L'\0');
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, info.lpDebugStringData, wide.data(), units * sizeof(wchar_t), &got)) return text;
        wide.resize(got / sizeof(wchar_t));
        for (wchar_t c : wide) text += c < 0x80 ? static_cast<char>(c) : '?';
    } else {
        text.resize(units);
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, info.lpDebugStringData, text.data(), units, &got)) return std::string();
        text.resize(got);
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
    return text;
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
        ok = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS,
                            nullptr, nullptr, &startup, &info);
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
        child.pid = info.dwProcessId;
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

// The write blocks until the child reads, and a child stopped at a debug
// event reads nothing: so the bytes go out on a helper thread while this
// one, the debugger, keeps serving debug events.
bool Process::Write(const std::string& bytes) {
    HANDLE in = Children()[this].in;
    if (!in) return false;
    std::atomic<bool> finished{false};
    size_t done = 0;
    std::thread writer([&] {
        while (done < bytes.size()) {
            DWORD n = 0;
            if (!WriteFile(in, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0)
                break;
            done += n;
        }
        finished = true;
    });
    while (!finished) Pump(Duration(5));
    writer.join();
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
    // Continues every pending debug event of every child; the text of an
    // OutputDebugStringA goes to its child's standard error as one line.
    auto serveDebugEvents = [] {
        bool any = false;
        DEBUG_EVENT event;
        while (WaitForDebugEvent(&event, 0)) {
            any = true;
            DWORD how = DBG_CONTINUE;
            switch (event.dwDebugEventCode) {
                case CREATE_PROCESS_DEBUG_EVENT:
                    if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
                    break;
                case LOAD_DLL_DEBUG_EVENT:
                    if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
                    break;
                case EXCEPTION_DEBUG_EVENT:
                    // The loader's first breakpoint is ours to continue; every
                    // other exception goes back to the child's own handlers.
                    if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                        how = DBG_EXCEPTION_NOT_HANDLED;
                    break;
                case OUTPUT_DEBUG_STRING_EVENT:
                    for (auto& entry : Children()) {
                        if (entry.second.pid != event.dwProcessId) continue;
                        const_cast<Process*>(entry.first)->err_ +=
                            DebugText(entry.second.process, event.u.DebugString) + "\n";
                    }
                    break;
                default:
                    break;
            }
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
        }
        return any;
    };
    for (;;) {
        bool got = serveDebugEvents();
        for (HANDLE* pipe : {&child.out, &child.err}) {
            if (!*pipe || (pipe == &child.err && stderrPaused_)) continue;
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
            err_.append(buffer, n);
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

std::optional<std::string> Process::WaitForLineStartingWith(const std::string& prefix, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = cursor_; i < lines_.size(); ++i) {
            if (lines_[i].rfind(prefix, 0) == 0) {
                cursor_ = i + 1;
                return lines_[i];
            }
        }
        if (outFd_ < 0 || Clock::now() >= deadline) return std::nullopt;
        Pump(Duration(RemainingMs(deadline)));
    }
}

void Process::DrainStderr() { Pump(Duration(0)); }

bool Process::WaitForStderr(const std::string& text, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (err_.find(text) != std::string::npos) return true;
        if (errFd_ < 0 || stderrPaused_ || Clock::now() >= deadline) return false;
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

bool Process::Ended() { return pid_ > 0 && TryReap(1); }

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

// A small loadable module that behaves like the service at unload: it starts
// a thread through the platform layer and joins it from a static object's
// destructor, which dlclose runs. (A plain atexit() handler would do the same
// in a normal build, but ThreadSanitizer re-registers such handlers for
// process exit only, so they would not run at dlclose there.)
#include "veska/win32.h"

#include <atomic>

namespace {

HANDLE g_thread = nullptr;
unsigned g_threadId = 0;
unsigned* g_joinResult = nullptr;
std::atomic<bool> g_stop{false};

LRESULT CALLBACK ProbeProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

unsigned __stdcall ProbeThread(void*) {
    // Leave per-thread state behind for the exit path to clean up: a last
    // error, an own window and queued messages.
    SetLastError(ERROR_SUCCESS);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &ProbeProc;
    wc.lpszClassName = L"dlclose-probe-class";
    RegisterClassExW(&wc);
    HWND own = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
    PostMessageW(own, WM_USER, 0, 0);
    MSG m;
    while (!g_stop.load() && GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return 0;
}

struct Joiner {
    ~Joiner() {
        if (g_thread == nullptr) return;
        g_stop = true;
        PostThreadMessageW(g_threadId, WM_NULL, 0, 0);
        *g_joinResult = WaitForSingleObject(g_thread, INFINITE);
        CloseHandle(g_thread);
    }
} g_joiner;

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned veska_probe_start(unsigned* joinResult) {
    g_joinResult = joinResult;
    g_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ProbeThread, nullptr, 0, &g_threadId));
    return g_thread != nullptr ? g_threadId : 0;
}

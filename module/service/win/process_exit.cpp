// The module's DllMain: DLL_PROCESS_DETACH with a non-null reserved argument
// is the unload of a process that ends (ExitProcess, through exit() or
// os.exit); the C runtime calls DllMain before it destroys the module's
// static objects, so the flag is set before the service's owner goes.
#include "process_exit.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> g_processEnding{false};

}  // namespace

bool ProcessIsEnding() { return g_processEnding.load(); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) g_processEnding.store(true);
    return TRUE;
}

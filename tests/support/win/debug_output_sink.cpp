// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text's length and
// address before it hands the text to a debugger; a vectored exception
// handler takes that exception, passes the text to the sink and continues,
// so the text goes nowhere else.
#include "debug_output_sink.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;  // held while the sink runs and while it is replaced
VeskaDebugSink g_sink = nullptr;
void* g_context = nullptr;
void* g_handler = nullptr;

LONG CALLBACK TakeDebugString(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_sink) return EXCEPTION_CONTINUE_SEARCH;
    const auto length = static_cast<size_t>(record->ExceptionInformation[0]);  // with the NUL
    const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    g_sink(std::string(text, length > 0 ? length - 1 : 0).c_str(), g_context);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

extern "C" void VeskaSetDebugOutputSink(VeskaDebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink;
    g_context = context;
    if (sink && !g_handler) g_handler = AddVectoredExceptionHandler(1, TakeDebugString);
    if (!sink && g_handler) {
        RemoveVectoredExceptionHandler(g_handler);
        g_handler = nullptr;
    }
}

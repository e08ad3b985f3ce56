// Capturing the debugger output in tests. On Linux the platform layer
// provides VeskaSetDebugOutputSink; on Windows, where OutputDebugStringA is
// the system's, the test support provides it (win/debug_output_sink.cpp),
// taking each text in-process before it reaches a debugger.
#pragma once

#include "veska/platform_ext.h"

#ifdef _WIN32
extern "C" {
typedef void (*VeskaDebugSink)(const char* text, void* context);
// A null sink restores the default: texts go on to the debugger.
void VeskaSetDebugOutputSink(VeskaDebugSink sink, void* context);
}
#endif

// The message-only window that carries channel events onto the Lua thread.
#pragma once

#include "veska/win32.h"

// Wakes, posted with wParam 0 and lParam 0 by the listener (the kind of
// the event that caused it) or by a drain that ran out of its slice; at
// most one is in the queue at a time.
constexpr UINT WM_CHANNEL_DISCONNECT = 2248;
constexpr UINT WM_CHANNEL_PACKET = 3007;

constexpr const wchar_t* kServiceWindowClass = L"VESKASERVICE_MSG_WIN_CLASS";

// Window thread only. A wake drains the linked service's events (a slice of
// them, NotifyService::DrainSlice); with no service linked nothing is taken.
// Every message then goes on to DefWindowProcW, whose result it returns.
LRESULT CALLBACK ServiceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Creates the service's message-only window of the registered class under
// instance; null with the system's error code (GetLastError) on failure. In
// a file of its own, so that a test build of the module can link one that
// fails.
HWND CreateServiceWindow(HINSTANCE instance);

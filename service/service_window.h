// The message-only window that carries channel events onto the Lua thread.
#pragma once

#include "veska/win32.h"

// Posted by the listener with wParam 0 and lParam 0.
constexpr UINT WM_CHANNEL_DISCONNECT = 2248;
constexpr UINT WM_CHANNEL_PACKET = 3007;

constexpr const wchar_t* kServiceWindowClass = L"VESKASERVICE_MSG_WIN_CLASS";

// Takes the event from the channel for the linked service, if any; every
// message then goes on to DefWindowProcW, whose result it returns.
LRESULT CALLBACK ServiceWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Runs the calling thread's message loop the way a host does, for tests.
#pragma once

#include <chrono>
#include <functional>

#include "veska/platform_ext.h"
#include "veska/win32.h"

// Dispatches messages until done() holds or the time limit passes; returns done().
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Waits up to limit for a message to arrive and removes it without dispatching it.
bool TakeMessage(MSG& message, std::chrono::milliseconds limit);

#include "handler_error_count.h"

#include <atomic>

namespace {

std::atomic<uint64_t> g_handlerErrors{0};

}  // namespace

void CountHandlerError() {
    // One writer: a plain load and store, no locked read-modify-write.
    g_handlerErrors.store(g_handlerErrors.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t HandlerErrorCount() { return g_handlerErrors.load(std::memory_order_relaxed); }

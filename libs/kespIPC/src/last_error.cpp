/*
 * Keeps the newest error code and text separately for each thread, so one thread's failure never
 * overwrites another's.
 */
#include "last_error.h"

namespace kesp {
namespace {
thread_local std::string t_lastError;
thread_local uint32_t t_lastCode = KESP_ERROR_NONE;
}  // namespace

void SetLastError(uint32_t code, std::string text) {
    t_lastCode = code;
    t_lastError = std::move(text);
}
const char* LastErrorText() { return t_lastError.c_str(); }
uint32_t LastErrorCode() { return t_lastCode; }

}  // namespace kesp

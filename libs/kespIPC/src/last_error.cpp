#include "last_error.h"

namespace kesp {
namespace {
thread_local std::string t_lastError;
}

void SetLastError(std::string text) { t_lastError = std::move(text); }
const char* LastErrorText() { return t_lastError.c_str(); }

}  // namespace kesp

// The per-thread code and text behind ChannelLastErrorCode and
// ChannelLastError, and the failure record the transports fill.
#pragma once

#include "kespIPC.h"

#include <cstdint>
#include <string>

namespace kesp {

// What went wrong: a KESP_ERROR_* code and the text for a person. Assigning
// a text alone records an unclassified system failure.
struct Failure {
    uint32_t code = KESP_ERROR_SYSTEM;
    std::string text;

    void Set(uint32_t c, std::string t) {
        code = c;
        text = std::move(t);
    }
    Failure& operator=(std::string t) {
        Set(KESP_ERROR_SYSTEM, std::move(t));
        return *this;
    }
};

void SetLastError(uint32_t code, std::string text);
inline void SetLastError(const Failure& failure) { SetLastError(failure.code, failure.text); }
const char* LastErrorText();
uint32_t LastErrorCode();

}  // namespace kesp

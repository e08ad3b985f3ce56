// The per-thread text behind ChannelLastError.
#pragma once

#include <string>

namespace kesp {

void SetLastError(std::string text);
const char* LastErrorText();

}  // namespace kesp

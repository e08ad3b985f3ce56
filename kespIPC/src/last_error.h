// The per-thread text behind ChannelLastError.
#pragma once

#include <string>

namespace kesp {

void SetLastError(std::string text);
void ClearLastError();
const char* LastErrorText();

}  // namespace kesp

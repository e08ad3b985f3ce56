// How a window class is looked up in State::classes.
#pragma once

#include "platform_state.h"

namespace veska::platform {

// The key of the class registered under name for instance; a null instance
// stands for the executable, and names compare without regard to ASCII
// letter case, as on Windows.
ClassKey ClassKeyOf(HINSTANCE instance, LPCWSTR name);

}  // namespace veska::platform

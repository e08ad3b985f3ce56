// Whether the process is ending without closing the Lua states first
// (os.exit without its close argument, exit() in a C host, ExitProcess).
// Windows has then already ended every other thread, possibly inside one of
// the channel's locks, and unloads the module afterwards: teardown must not
// wait for the listener or touch the channel, and leaves both to the system.
#pragma once

// Any thread. True from the moment the system starts to unload the module
// for the process's end; false while the module is being unloaded by
// FreeLibrary or dlclose, and always on Linux, where exit keeps every thread
// running until the static objects have been destroyed.
bool ProcessIsEnding();

// For a test build of the module: the first message window cannot be
// created, as when the process has used up its window quota; later ones can.
#include "service_window.h"

HWND CreateServiceWindow(HINSTANCE instance) {
    static bool failedOnce = false;
    if (!failedOnce) {
        failedOnce = true;
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return nullptr;
    }
    return CreateWindowExW(0, kServiceWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
}

/*
 * Creates an invisible window that gets no broadcasts; its class must be registered first.
 */
#include "service_window.h"

HWND CreateServiceWindow(HINSTANCE instance) {
    return CreateWindowExW(0, kServiceWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
}

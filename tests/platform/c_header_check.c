/* Uses the platform header from C: a window, a posted message, a dispatch. */
#include "veska/platform_ext.h"

/* Set by CProc when the posted message arrives with both parameters intact, which is how the
   window procedure reports back. */
static int g_seen;

static LRESULT CALLBACK CProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 1 && wParam == 2 && lParam == 3) g_seen = 1;
    return DefWindowProcW(window, message, wParam, lParam);
}

/* Returns 0 on success, otherwise the number of the step that failed. Only a failed registration
   returns at once, since there is nothing to undo yet. */
int veska_c_header_roundtrip(void) {
    WNDCLASSEXW wc = {0};
    HWND window;
    MSG msg;
    int result = 0;
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CProc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"c-header-class";
    if (RegisterClassExW(&wc) == 0) return 1;
    window = CreateWindowExW(0, L"c-header-class", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                             GetModuleHandleW(NULL), NULL);
    if (window == NULL) result = 2;
    else if (!PostMessageW(window, WM_USER + 1, 2, 3)) result = 3;
    else if (VeskaThreadMessageFd() < 0) result = 4;
    else if (GetMessageW(&msg, window, 0, 0) != TRUE) result = 5;
    else {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (!g_seen) result = 6;
    }
    if (window != NULL) DestroyWindow(window);
    /* An earlier failure keeps its number: a 5 from GetMessageW is not overwritten by 7. */
    if (!UnregisterClassW(L"c-header-class", NULL)) result = result ? result : 7;
    return result;
}

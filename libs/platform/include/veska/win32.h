/*
 * The Windows API names that the service code is written against.
 *
 * On Windows this header only brings in the system headers. On Linux it
 * declares the small subset the service uses, implemented by
 * libveska_platform.so: window classes, message-only windows with a user-data
 * slot, per-thread message queues and the loop calls a host needs, threads
 * with handles, and the debugger output.
 *
 * Type widths on Linux:
 *  - DWORD and UINT are 32-bit.
 *  - LONG is the native `long` (it is 32-bit on Windows).
 *  - LONG_PTR, WPARAM, LPARAM and LRESULT are pointer-sized, as on Windows:
 *    SetWindowLongPtrW(hwnd, GWLP_USERDATA, ...) holds an object address on
 *    every system and width.
 *  - WCHAR is wchar_t (32-bit on Linux); L"..." literals work on both systems.
 *
 * Handles (HWND, thread HANDLEs) are identifiers looked up in a table, never
 * addresses, so a stale handle is detected rather than dereferenced.
 *
 * On Linux these names (BOOL, DWORD, MSG, TRUE...) are declared in the global
 * namespace, where other C libraries have their own: X11's <X11/Xmd.h>
 * declares BOOL as an unsigned char. A host that runs its own event loop
 * includes veska/loop.h instead, which declares no Windows name.
 */
#ifndef VESKA_WIN32_H
#define VESKA_WIN32_H

#ifdef _WIN32

#include <windows.h>
#include <process.h>

#else /* Linux */

#ifdef XMD_H
#error "veska/win32.h and X11's <X11/Xmd.h> both declare BOOL; include veska/loop.h for an own event loop instead"
#endif

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#define VESKA_PLATFORM_API __attribute__((visibility("default")))

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef __stdcall
#define __stdcall
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned int DWORD;
typedef unsigned short WORD;
typedef long LONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef WORD ATOM;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef wchar_t WCHAR;
typedef const WCHAR* LPCWSTR;

typedef void* HANDLE;
typedef struct veska_hwnd_tag* HWND;
typedef struct veska_hinstance_tag* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct veska_hicon_tag* HICON;
typedef HICON HCURSOR;
typedef struct veska_hbrush_tag* HBRUSH;
typedef struct veska_hmenu_tag* HMENU;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagWNDCLASSEXW {
    UINT cbSize; /* must be sizeof(WNDCLASSEXW) */
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time; /* milliseconds of a monotonic clock when the message was posted */
    POINT pt;   /* always 0,0: there is no pointer */
} MSG;

/* Parent of a message-only window. */
#define HWND_MESSAGE ((HWND)(intptr_t)-3)
#define GWLP_USERDATA (-21)

#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define CREATE_SUSPENDED 0x00000004u
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

/* Error codes reported through GetLastError. */
#define ERROR_SUCCESS 0u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_CANNOT_FIND_WND_CLASS 1407u
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#define ERROR_CLASS_HAS_WINDOWS 1412u
#define ERROR_INVALID_INDEX 1413u
#define ERROR_INVALID_THREAD_ID 1444u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

/* Window classes and windows. */
VESKA_PLATFORM_API ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* windowClass);
VESKA_PLATFORM_API BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance);
VESKA_PLATFORM_API HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName,
                                               DWORD style, int x, int y, int width, int height,
                                               HWND parent, HMENU menu, HINSTANCE instance,
                                               LPVOID param);
VESKA_PLATFORM_API BOOL WINAPI DestroyWindow(HWND window);
VESKA_PLATFORM_API BOOL WINAPI IsWindow(HWND window);
VESKA_PLATFORM_API DWORD WINAPI GetWindowThreadProcessId(HWND window, DWORD* processId);
/* The user-data slot (GWLP_USERDATA) is the only index; it starts at 0. */
VESKA_PLATFORM_API LONG_PTR WINAPI SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
VESKA_PLATFORM_API LONG_PTR WINAPI GetWindowLongPtrW(HWND window, int index);
VESKA_PLATFORM_API LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam,
                                                 LPARAM lParam);
VESKA_PLATFORM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
/*
 * Only the form with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS: moduleName is
 * an address inside a loaded module (the executable, a shared library or a
 * loaded module), whose handle goes to *module; the executable's is the one
 * GetModuleHandleW(NULL) gives. With GET_MODULE_HANDLE_EX_FLAG_PIN the
 * module stays loaded until the process ends (dlclose no longer unloads
 * it). Without PIN, GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT must be
 * given: the layer has no FreeLibrary to give back a counted reference.
 */
VESKA_PLATFORM_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);

/* Messages and the message loop. */
VESKA_PLATFORM_API BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam);
VESKA_PLATFORM_API BOOL WINAPI PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam,
                                                  LPARAM lParam);
VESKA_PLATFORM_API BOOL WINAPI GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
VESKA_PLATFORM_API BOOL WINAPI PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax,
                                            UINT removeFlags);
VESKA_PLATFORM_API BOOL WINAPI TranslateMessage(const MSG* msg);
VESKA_PLATFORM_API LRESULT WINAPI DispatchMessageW(const MSG* msg);
VESKA_PLATFORM_API void WINAPI PostQuitMessage(int exitCode);

/* Threads and handles. */
VESKA_PLATFORM_API uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                            unsigned(__stdcall* start)(void*), void* arg,
                                            unsigned flags, unsigned* threadId);
VESKA_PLATFORM_API DWORD WINAPI ResumeThread(HANDLE thread);
VESKA_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
VESKA_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle);
VESKA_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void);
VESKA_PLATFORM_API DWORD WINAPI GetLastError(void);
VESKA_PLATFORM_API void WINAPI SetLastError(DWORD error);

/* Debugger output. */
VESKA_PLATFORM_API void WINAPI OutputDebugStringA(LPCSTR text);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* _WIN32 */

#endif /* VESKA_WIN32_H */

/* send_platform.h on Windows, with a Windows thread as the watchdog. */
#include "send_platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdio.h>

double MonotonicSeconds(void) { return (double)GetTickCount64() / 1000.0; }

void SleepSeconds(double seconds) { Sleep((DWORD)(seconds * 1000.0)); }

/* In text mode the C library would turn "\r\n" into "\n" and take a Ctrl-Z byte as the end of the
   input, so this has to come before the first read. */
void UseBinaryStdin(void) { _setmode(_fileno(stdin), _O_BINARY); }

/* A pipe whose writer has gone reads as the end, as on POSIX. */
long ReadStandardInput(char* buffer, size_t size) {
    /* _read takes an unsigned count and refuses one above INT_MAX. A larger request is cut to 1
       GiB, which merely brings fewer bytes in one call. */
    const unsigned most = 1u << 30;
    return (long)_read(_fileno(stdin), buffer, size < most ? (unsigned)size : most);
}

static CRITICAL_SECTION g_lock;
static CONDITION_VARIABLE g_changed;
static int g_armed;
static double g_deadline;
static char g_message[1024];
static int g_hasMessage;
static int g_exitCode;

/* Works on the shared state under g_lock, which the waits release while they sleep. The timeout
   here is relative, so the time left is worked out anew after every wake-up. */
static DWORD WINAPI Watch(LPVOID unused) {
    (void)unused;
    EnterCriticalSection(&g_lock);
    for (;;) {
        if (!g_armed) {
            SleepConditionVariableCS(&g_changed, &g_lock, INFINITE);
        } else {
            double left = g_deadline - MonotonicSeconds();
            if (left <= 0) {
                if (g_hasMessage) fputs(g_message, stderr);
                ExitProcess((UINT)g_exitCode);
            }
            /* The conversion drops fractions, so one millisecond is added: with 0.0004 s left the
               wait is 1 ms, not 0, which would make the loop spin until the deadline. */
            SleepConditionVariableCS(&g_changed, &g_lock, (DWORD)(left * 1000.0) + 1);
        }
    }
    return 0;
}

/* Call it once, before any arm or disarm: they enter the critical section that is initialised
   here. */
int WatchdogStart(void) {
    InitializeCriticalSection(&g_lock);
    InitializeConditionVariable(&g_changed);
    HANDLE thread = CreateThread(NULL, 0, Watch, NULL, 0, NULL);
    if (thread == NULL) return 0;
    /* Closing the handle does not end the thread; it only gives up a reference that nothing here
       uses. */
    CloseHandle(thread);
    return 1;
}

void WatchdogArm(double seconds, const char* message, int exitCode) {
    EnterCriticalSection(&g_lock);
    g_deadline = MonotonicSeconds() + seconds;
    g_hasMessage = message != NULL;
    if (message) snprintf(g_message, sizeof g_message, "%s", message);
    g_exitCode = exitCode;
    g_armed = 1;
    /* Wakes the thread even from a timed wait, so that a deadline earlier than the previous one is
       met in time. */
    WakeConditionVariable(&g_changed);
    LeaveCriticalSection(&g_lock);
}

void WatchdogDisarm(void) {
    EnterCriticalSection(&g_lock);
    g_armed = 0;
    WakeConditionVariable(&g_changed);
    LeaveCriticalSection(&g_lock);
}

/* send_platform.h on POSIX systems, with a POSIX thread as the watchdog. */
#define _POSIX_C_SOURCE 200809L
#include "send_platform.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

double MonotonicSeconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

void SleepSeconds(double seconds) {
    struct timespec pause;
    pause.tv_sec = (time_t)seconds;
    /* The nanoseconds take only the fraction, as nanosleep refuses 1e9 or more: 1.25 becomes 1 s
       and 250000000 ns. */
    pause.tv_nsec = (long)((seconds - (double)pause.tv_sec) * 1e9);
    /* A signal cuts the sleep short and nanosleep writes the time left back into pause, so the
       next round sleeps only the rest. */
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void UseBinaryStdin(void) {}

long ReadStandardInput(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, size);
        /* Only a read interrupted by a signal is tried again. A short count, the 0 at the end and
           other errors go straight back, with errno as read set it. */
        if (n >= 0 || errno != EINTR) return (long)n;
    }
}

/* Guards the watchdog's state below, which the arming thread and the watchdog thread share. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set up in WatchdogStart because it needs a clock other than the default, so that call must come
   before any arm or disarm. */
static pthread_cond_t g_changed;
static int g_armed;
static double g_deadline;
static struct timespec g_deadlineSpec;
static char g_message[1024];
static int g_hasMessage;
static int g_exitCode;

/* Each wake-up goes back to the top and looks at the state afresh, so a new deadline, a disarm or
   a wake-up without cause are all handled alike. Both waits release g_lock while they sleep, which
   lets the other thread in. */
static void* Watch(void* unused) {
    (void)unused;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        if (!g_armed) {
            pthread_cond_wait(&g_changed, &g_lock);
        } else if (MonotonicSeconds() >= g_deadline) {
            if (g_hasMessage) fputs(g_message, stderr);
            /* _exit skips exit handlers and does not flush stdio buffers; the message is out
               already, since stderr is not fully buffered. */
            _exit(g_exitCode);
        } else {
            pthread_cond_timedwait(&g_changed, &g_lock, &g_deadlineSpec);
        }
    }
    return NULL;
}

int WatchdogStart(void) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return 0;
    /* The timed wait takes an absolute time on this clock. On the default wall clock, a monotonic
       deadline would normally lie far in the past and the wait would return at once, again and
       again. */
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int ok = pthread_cond_init(&g_changed, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    pthread_t thread;
    if (!ok || pthread_create(&thread, NULL, Watch, NULL) != 0) return 0;
    pthread_detach(thread);
    return 1;
}

void WatchdogArm(double seconds, const char* message, int exitCode) {
    pthread_mutex_lock(&g_lock);
    g_deadline = MonotonicSeconds() + seconds;
    g_deadlineSpec.tv_sec = (time_t)g_deadline;
    g_deadlineSpec.tv_nsec = (long)((g_deadline - (double)g_deadlineSpec.tv_sec) * 1e9);
    g_hasMessage = message != NULL;
    /* The text is copied, cut to 1023 bytes, so the caller's buffer may go after the call. */
    if (message) snprintf(g_message, sizeof g_message, "%s", message);
    g_exitCode = exitCode;
    g_armed = 1;
    pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

void WatchdogDisarm(void) {
    pthread_mutex_lock(&g_lock);
    g_armed = 0;
    pthread_cond_signal(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

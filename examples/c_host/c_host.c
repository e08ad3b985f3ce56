/*
 * A C program that hosts VeskaService in its own poll() loop: it runs a Lua
 * script that loads the module and stores handlers, then waits on three
 * descriptors at once: the module's message descriptor (veska/loop.h), a
 * timer that calls the script's global function tick(n) every interval,
 * and the signals that end it (SIGINT, SIGTERM).
 *
 *   veska-c-host SCRIPT [TICK_MS]
 *
 * Exit codes: 0 after a signal, 1 when the script fails, 2 on bad usage.
 */
#define _POSIX_C_SOURCE 200809L /* sigprocmask, CLOCK_MONOTONIC under -std=c11 */

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include "veska/loop.h"

/* Messages dispatched per pass, so that the timer and the signals get their
 * turn under a flood of notifications. */
enum { kPumpBatch = 64 };

/* Calls the script's tick(n), if it has one; its errors are reported and
 * the loop goes on. */
static void call_tick(lua_State* L, long long n) {
    if (lua_getglobal(L, "tick") != LUA_TFUNCTION) {
        lua_pop(L, 1);
        return;
    }
    lua_pushinteger(L, (lua_Integer)n);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "veska-c-host: tick: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
    }
}

static int open_timer(long tick_ms) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    struct itimerspec period;
    if (fd < 0) return -1;
    memset(&period, 0, sizeof period);
    period.it_interval.tv_sec = tick_ms / 1000;
    period.it_interval.tv_nsec = (tick_ms % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (timerfd_settime(fd, 0, &period, NULL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* SIGINT and SIGTERM arrive through a descriptor instead of a handler. */
static int open_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, NULL) != 0) return -1;
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

static int run_loop(lua_State* L, int timer_fd, int signal_fd) {
    struct pollfd fds[3];
    long long ticks = 0;
    fds[0].fd = veska_loop_fd();
    fds[1].fd = timer_fd;
    fds[2].fd = signal_fd;
    if (fds[0].fd < 0) {
        fprintf(stderr, "veska-c-host: no message descriptor: %s\n", strerror(errno));
        return 1;
    }
    for (int i = 0; i < 3; ++i) fds[i].events = POLLIN;
    for (;;) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "veska-c-host: poll: %s\n", strerror(errno));
            return 1;
        }
        if ((fds[0].revents & POLLIN) && veska_loop_pump(kPumpBatch) == VESKA_LOOP_QUIT) return 0;
        if (fds[1].revents & POLLIN) {
            uint64_t expirations = 0;
            if (read(timer_fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations) {
                ticks += (long long)expirations;
                call_tick(L, ticks);
            }
        }
        if (fds[2].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info) {
                fprintf(stderr, "veska-c-host: signal %u, ending after %lld ticks\n", info.ssi_signo, ticks);
                return 0;
            }
        }
    }
}

int main(int argc, char** argv) {
    long tick_ms = 1000;
    int status;
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: veska-c-host SCRIPT [TICK_MS]\n"
               "Runs SCRIPT (which loads VeskaService and stores handlers), then dispatches\n"
               "notifications in a poll loop that also calls the script's tick(n) every\n"
               "TICK_MS milliseconds (default 1000). SIGINT or SIGTERM ends it.\n");
        return 0;
    }
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: veska-c-host SCRIPT [TICK_MS] (try --help)\n");
        return 2;
    }
    if (argc == 3) {
        char* end = NULL;
        tick_ms = strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || tick_ms < 1 || tick_ms > 3600000) {
            fprintf(stderr, "veska-c-host: TICK_MS must be a number of milliseconds from 1 to 3600000\n");
            return 2;
        }
    }

    /* The signals go to the descriptor before the module starts its threads,
     * so those threads inherit the blocked mask. */
    int signal_fd = open_signals();
    int timer_fd = open_timer(tick_ms);
    if (signal_fd < 0 || timer_fd < 0) {
        fprintf(stderr, "veska-c-host: cannot set up the timer or the signals: %s\n", strerror(errno));
        return 1;
    }
    lua_State* L = luaL_newstate();
    if (L == NULL) {
        fprintf(stderr, "veska-c-host: cannot create a Lua state\n");
        return 1;
    }
    luaL_openlibs(L);
    if (luaL_dofile(L, argv[1]) != LUA_OK) {
        fprintf(stderr, "veska-c-host: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return 1;
    }
    status = run_loop(L, timer_fd, signal_fd);
    lua_close(L);
    close(timer_fd);
    close(signal_fd);
    return status;
}

// Descriptors and timers that a veska-host script adds to the host's loop:
// host.watch(fd, callback), host.after(ms, callback) and host.cancel(id).
// Everything here runs on the host's thread, the one that runs the loop.
#pragma once

#include <cstddef>
#include <vector>

struct lua_State;
struct pollfd;  // <poll.h>; the Windows host has no descriptors to watch

// Adds watch, after and cancel to the table on top of L's stack (the host
// table). The watches and timers belong to L: they end when L is closed.
//
//   host.watch(fd, callback) -> id   callback(fd) on every pass of the loop
//                                    while fd is readable, has hung up or
//                                    has an error; a descriptor that is not
//                                    open ends its watch (reported)
//   host.after(ms, callback) -> id   callback() once, ms milliseconds later
//   host.cancel(id) -> boolean       ends a watch or a timer that has not run;
//                                    true when it was still active
//
// An error raised by a callback goes to standard error with a traceback,
// and the loop goes on.
void AddScriptEventFunctions(lua_State* L);

// Appends a pollfd per watched descriptor of every live state to fds and
// returns the poll time-out that the earliest timer allows (-1: none).
int PrepareScriptEvents(std::vector<pollfd>& fds);

// After poll: runs the callbacks of the descriptors in fds[first...] that
// are ready (as appended by PrepareScriptEvents) and of the timers that are
// due. Watches and timers added meanwhile wait for the next pass.
void DispatchScriptEvents(const std::vector<pollfd>& fds, std::size_t first);

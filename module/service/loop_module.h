// The companion module VeskaService.loop, for Lua programs that run their
// own event loop (luv, cqueues, posix poll...) or none, and for hosts that
// stop the module's intake. It is kept out of the VeskaService table, which
// is the handlers' alone; Lua's all-in-one loader finds it in VeskaService.so.
#pragma once

#include "module_entry.h"

// require "VeskaService.loop" returns a table of functions; it sets no
// global and does not load VeskaService (require that as usual, on the thread
// that is to run the handlers):
//
//   fd()          the descriptor that is readable while the window thread
//                 (the thread that loaded VeskaService) has messages waiting;
//                 level-triggered, owned by the module: never read or close it
//   pump([max])   window thread only: dispatches the waiting messages (at
//                 most max events, when given) and returns the number of
//                 channel events (packets and disconnects) handled
//   run([timeout]) window thread only: dispatches messages as they arrive
//                 until stop() ("stop"), the timeout in seconds ("timeout"),
//                 a waiting quit request ("quit") or a signal ("interrupted");
//                 returns that word
//   stop()        any thread: ends the run() in progress, or the next one
//   stats()       the counts since the module was loaded (see dispatch_stats.h)
//   close()       window thread: closes the intake: the channel stops reading
//                 and accepting at once, peers' further sends fail; what was
//                 received is still dispatched, in order, by the message loop.
//                 True when it closed, false when the service was not
//                 listening (never started, or closed already)
//   listening()   true while the channel is open and read; otherwise false
//                 and the reason ("closed", "not started", or why the
//                 channel could not be opened)
//   take_over()   window thread: makes the calling state the one the
//                 handlers run in, with its current VeskaService table, as
//                 its own require did (each load makes its state the
//                 handlers'; a host that loaded a second state returns to
//                 the first with this). Raises an error when the calling
//                 state has not loaded VeskaService
//
// Every function but stats raises an error when VeskaService is not loaded.
// fd, stop and stats may be called from any thread, at any time (also while
// the module is loaded or unloaded on the window thread); the others raise
// an error when called on any other thread than the window thread (also
// draining and set_stall_timeout).
extern "C" VESKA_MODULE_EXPORT int luaopen_VeskaService_loop(lua_State* L);

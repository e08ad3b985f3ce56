// The pace of Lua's collector in veska-host's state.
//
// Lua starts a collection cycle once the heap has grown by the pause since
// the last cycle ended; its default, 200, waits for the heap to double.
// That suits small notifications: collecting without a break costs the
// dispatch several percent. Bodies of many MiB each would pile up before
// the heap doubles, though, so while the heap holds more than a few big
// bodies' worth the pause is 100 (a cycle starts as soon as one ends), and
// a cycle is started at once when the pace changes to it. Below a lower
// mark the pause goes back to 200. A script that sets its own pause
// (collectgarbage("setpause", N)) keeps it: the state's pace is then left
// alone until the state closes.
#pragma once

struct lua_State;

// Heap sizes (Lua's count, KiB) at which the pace changes.
inline constexpr int kBigHeapKb = 32 * 1024;   // at or above: pause 100
inline constexpr int kSmallHeapKb = 8 * 1024;  // below: pause 200

// Gives a new state Lua's default pause and puts it under the pace. On the
// state's thread, before the script runs.
void StartCollectorPace(lua_State* L);

// Sets the pause that the heap's size calls for, unless the script set its
// own. Costs a registry read and two collector calls: the host calls it
// after each pass of its loop. On the state's thread, outside any Lua call.
void PaceCollector(lua_State* L);

// What veska-host --verbose writes to standard error: a line at start with
// the channel, and the dropped notifications (drop_report.h) as the
// module's counts show them. Main thread only.
#pragma once

#include "drop_report.h"

struct lua_State;

// "veska-host: listening on channel 33 at PATH"; nothing when the script did
// not load the module (main has warned of that).
void PrintVerboseStart(lua_State* L);

class VerboseReport {
public:
    // After each pass of the loop: reads the counts through L and writes the
    // lines for what was dropped since the last call.
    void AfterPass(lua_State* L);
    // The longest the loop may wait before the next AfterPass (-1: no limit).
    int TimeoutMs() const;

private:
    DropReport drops_;
    uint64_t stalledPeers_ = 0;  // reported so far
    uint64_t unreadAckPeers_ = 0;  // reported so far
    uint64_t lastDrop_ = 0;  // the number of the last drop whose sender was read
};

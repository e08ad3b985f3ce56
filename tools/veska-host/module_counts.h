// The dispatch counts of the VeskaService module as the host reads them:
// through require("VeskaService.loop").stats() in the host's Lua state, so
// the host shows the very counts that scripts see. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

// The causes of a dropped packet, in the order stats() tries them.
enum DropCauseIndex { kNotText, kNotJson, kTooDeep, kOutOfMemory, kBadHead, kNoHandler, kDropCauses };

struct DropCauseName {
    const char* key;          // the field of stats().dropped
    const char* description;  // what happened, for a line of the host
};
// Indexed by DropCauseIndex.
extern const std::array<DropCauseName, kDropCauses> kDropCauseNames;

struct ModuleCounts {
    uint64_t notifications = 0;
    uint64_t handlerErrors = 0;
    uint64_t disconnects = 0;
    uint64_t stalledPeers = 0;  // stats().stalled_peers
    uint64_t acknowledgements = 0;  // stats().acknowledgements
    uint64_t unreadAckPeers = 0;  // stats().unread_ack_peers
    std::array<uint64_t, kDropCauses> dropped{};
    // stats().handler_seconds: upper bounds (the last one infinite) and the
    // cumulative count of each, their sum in seconds.
    std::vector<double> handlerSecondsBounds;
    std::vector<uint64_t> handlerSecondsCounts;
    double handlerSecondsSum = 0;
};

// Reads the counts through the loop module of L (requiring it once when the
// script has not). False, with counts untouched, when L has not loaded
// VeskaService or the call failed. Leaves L's stack as it was.
bool ReadModuleCounts(lua_State* L, ModuleCounts& counts);

// The senders of the drops logged since drop number *after, per cause in
// the order dropped, from require("VeskaService.loop").drops(); *after
// moves on to the last one. False (and nothing read) when VeskaService is
// not loaded in L. The module logs only the last 64: drops beyond those
// have counts but no sender here.
struct DropSender {
    int32_t pid = 0;
    std::string handler;  // a no_handler drop: the name asked for ("..." ends a cut one); else ""
};
using DropSenders = std::array<std::vector<DropSender>, kDropCauses>;
bool ReadDropSenders(lua_State* L, uint64_t* after, DropSenders& senders);

// "notifications 5, handler_errors 1, disconnects 2, stalled_peers 0,
// dropped: not_text 0, not_json 1, too_deep 0, out_of_memory 0, bad_head 0,
// no_handler 3": the names of stats().
std::string DescribeCounts(const ModuleCounts& counts);

#include "verbose_report.h"

#include <kespIPC.h>

#include <cstdio>

#include "channel_path.h"
#include "lua_script.h"

void PrintVerboseStart(lua_State* L) {
    // A script without the module has had its warning already.
    if (!ModuleLoaded(L)) return;
    std::fprintf(stderr, "veska-host: listening on channel %u at %s\n", KESP_NOTIFY_CHANNEL,
                 ChannelSocketPath(KESP_NOTIFY_CHANNEL).c_str());
    std::fflush(stderr);
}

void VerboseReport::AfterPass(lua_State* L) {
    ModuleCounts counts;
    if (!ReadModuleCounts(L, counts)) return;
    for (; stalledPeers_ < counts.stalledPeers; ++stalledPeers_)
        std::fprintf(stderr,
                     "veska-host: disconnected a peer that sent nothing in the middle of a packet for the "
                     "--stall-timeout while unfinished packets filled the channel\n");
    for (; unreadAckPeers_ < counts.unreadAckPeers; ++unreadAckPeers_)
        std::fprintf(stderr,
                     "veska-host: disconnected a peer that asked for acknowledgements and left more than 65536 of "
                     "them unread (its program must read them, e.g. kesp-send --ack or ChannelReadAcks)\n");
    DropSenders senders;
    if (!ReadDropSenders(L, &lastDrop_, senders)) senders = {};
    const auto lines = drops_.Update(counts.dropped, DropReport::Clock::now(), senders);
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    if (!lines.empty()) std::fflush(stderr);
}

int VerboseReport::TimeoutMs() const { return drops_.MillisecondsUntilSummary(DropReport::Clock::now()); }

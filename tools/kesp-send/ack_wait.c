/*
 * Turns acknowledgement ranges read from the channel into a progress mark, totals and reports. The
 * blocking wait and the poll both feed Take, which merges ranges in the AckWait they share; only
 * the wait closes the last run, so a poll needs a later wait.
 */
#include "ack_wait.h"

#include <stddef.h>

static void ReportRun(AckWait* wait) {
    if (wait->runFirst && wait->runOutcome != KESP_ACK_HANDLED && wait->report)
        wait->report(wait->runFirst, wait->runLast, wait->runOutcome, wait->context);
    /* Zero means no open run, which works because packets are numbered from 1. */
    wait->runFirst = 0;
}

static AckResult Ended(AckWait* wait, AckResult result) {
    ReportRun(wait);
    return result;
}

static void Take(AckWait* wait, const ChannelAck* acks, int n) {
    for (int i = 0; i < n; ++i) {
        const ChannelAck* a = &acks[i];
        const uint64_t count = a->last - a->first + 1;
        /* Any outcome other than handled or raised, even an unknown one, counts as dropped. */
        if (a->outcome == KESP_ACK_RAISED)
            wait->raised += count;
        else if (a->outcome != KESP_ACK_HANDLED)
            wait->dropped += count;
        /* With 1..3 handled, 4..5 raised and 6 raised, the first run closes silently and 4..6
           stays open as one. */
        if (wait->runFirst && wait->runOutcome != a->outcome) ReportRun(wait);
        if (!wait->runFirst) {
            wait->runFirst = a->first;
            wait->runOutcome = a->outcome;
        }
        wait->runLast = a->last;
        wait->acked = a->last;
    }
}

AckResult AckWaitThrough(AckWait* wait, uint64_t through) {
    ChannelAck acks[64];
    /* When a poll already covered through, nothing is read, but the open run is still reported. */
    while (wait->acked < through) {
        /* The timeout restarts with each read, so the whole wait can last longer. */
        int n = ChannelReadAcks(wait->channel, acks, 64, wait->timeoutMs);
        if (n == 0) return Ended(wait, ACK_TIMED_OUT);
        if (n < 0) return Ended(wait, ACK_FAILED);
        Take(wait, acks, n);
    }
    return Ended(wait, ACK_DONE);
}

void AckWaitPoll(AckWait* wait) {
    ChannelAck acks[64];
    int n;
    while ((n = ChannelReadAcks(wait->channel, acks, 64, 0)) > 0) Take(wait, acks, n);
}

const char* AckOutcomeText(uint32_t outcome) {
    switch (outcome) {
    case KESP_ACK_HANDLED: return "handled";
    case KESP_ACK_RAISED: return "the handler raised an error";
    case KESP_ACK_NOT_TEXT: return "dropped by the host: not a text packet";
    case KESP_ACK_NOT_JSON: return "dropped by the host: not JSON";
    case KESP_ACK_TOO_DEEP: return "dropped by the host: JSON nested too deep";
    case KESP_ACK_NO_NAME: return "dropped by the host: no handler name in its head";
    case KESP_ACK_NO_HANDLER: return "dropped by the host: no handler of that name";
    case KESP_ACK_NO_MEMORY: return "dropped by the host: out of memory";
    case KESP_ACK_FAILED: return "dropped by the host: it failed to handle it";
    default: return "not handled (an outcome this kesp-send does not know)";
    }
}

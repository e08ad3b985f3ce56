/* kesp-send --ack: waiting for the host's acknowledgements and telling
 * what became of each packet. */
#ifndef KESP_SEND_ACK_WAIT_H
#define KESP_SEND_ACK_WAIT_H

#include <kespIPC.h>

#include <stdint.h>

/* Called for each run of packets that the host did not handle cleanly
 * (first..last, numbered from 1 in the order sent), with its outcome. */
typedef void (*AckReport)(uint64_t first, uint64_t last, uint32_t outcome, void* context);

/* Set every field to 0, then channel, timeoutMs, report and context. */
typedef struct AckWait {
    ChannelHandle channel;
    uint32_t timeoutMs;  /* longest wait for the next acknowledgement; KESP_WAIT_FOREVER */
    AckReport report;
    void* context;
    uint64_t acked;      /* packets acknowledged so far */
    uint64_t raised, dropped;
    /* A run not yet reported: the next run may carry it on. */
    uint64_t runFirst, runLast;
    uint32_t runOutcome;
} AckWait;

typedef enum AckResult {
    ACK_DONE,      /* every packet through the one asked for is acknowledged */
    ACK_TIMED_OUT, /* no acknowledgement came within timeoutMs */
    ACK_FAILED     /* the connection ended first (ChannelLastError says why) */
} AckResult;

/* Takes acknowledgements until packet `through` is covered. Runs of one
 * outcome that follow each other are reported as one, once a run of another
 * outcome comes or the wait returns. */
AckResult AckWaitThrough(AckWait* wait, uint64_t through);

/* Takes the acknowledgements that have come, without waiting, so that
 * `acked` is up to date. A run it takes stays open for the next wait to
 * carry on or report; an ended connection is left for that wait to find. */
void AckWaitPoll(AckWait* wait);

/* A short text for a KESP_ACK_* outcome: "handled", "the handler raised an
 * error", "dropped by the host: not JSON", ... */
const char* AckOutcomeText(uint32_t outcome);

#endif

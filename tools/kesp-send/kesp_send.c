/* kesp-send: sends packets to a kespIPC channel from the command line. */
#include <kespIPC.h>

#include <json-c/json.h>

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ack_wait.h"
#include "command_line.h"
#include "input.h"
#include "line_input.h"
#include "notification_check.h"
#include "send_platform.h"

/* Usage lists these numbers as plain text, so a change here must be made there as well. */
enum { EXIT_SEND_FAILED = 1, EXIT_USAGE = 2, EXIT_REFUSED = 3, EXIT_TIMED_OUT = 4, EXIT_RAISED = 5, EXIT_DROPPED = 6 };

/* --lines --ack: at most this many lines are sent ahead of the host's
 * acknowledgements. */
enum { ACK_WINDOW = 4096 };

static const char* g_program = "kesp-send";
/* Set in main once the options have passed CheckModes, so command line errors are printed even
   with --quiet. */
static int g_quiet;

static void Usage(void) {
    /* "or:" before each further form, so that help2man puts them all in the
     * man page's SYNOPSIS. */
    printf("Usage: %s [OPTIONS] TEXT...\n"
           "  or:  %s [OPTIONS] --file FILE\n"
           "  or:  %s [OPTIONS] --lines\n"
           "  or:  %s [OPTIONS] --handler NAME [--body JSON|-|@FILE]\n"
           "\n"
           "Sends packets to the server of a kespIPC channel, by default the notification\n"
           "service's channel %u, which a host such as veska-host must have open.\n"
           "\n"
           "What to send (one of):\n"
           "  TEXT...              each TEXT as one text packet (\"--\" makes all that follows TEXT)\n"
           "  --file FILE          the whole content of FILE as one packet (- : standard input)\n"
           "  --lines              each line of standard input as one packet, without its line\n"
           "                       end (\\n or \\r\\n); empty lines are sent as empty packets\n"
           "  --handler NAME       the notification {\"head\":\"zindle://notify/NAME\",\"body\":BODY}\n"
           "  --body JSON          BODY as written, checked first (see --check); - reads it from\n"
           "                       standard input, @FILE from FILE; without --body there is none\n"
           "\n"
           "Options:\n"
           "  --check              refuse TEXT, --file and --lines input that the host would drop:\n"
           "                       it must be a JSON object nested at most %d levels (every value\n"
           "                       on the way in counts: [[1]] is 3 levels), whose \"head\" is a\n"
           "                       string with zindle://notify/ and a handler name after it\n"
           "                       (--handler notifications are always checked)\n"
           "  --channel N          channel number (default %u)\n"
           "  --binary             mark packets as binary instead of text (the host dispatches\n"
           "                       only text)\n"
           "  --wait SECONDS       when nothing listens yet, keep trying to connect for SECONDS\n"
           "  --timeout SECONDS    give up when connecting or sending one packet (with --lines:\n"
           "                       the lines one read brought) takes longer than SECONDS\n"
           "                       (default: no limit; a host that stopped reading makes sends\n"
           "                       wait once its queue is full)\n"
           "  --ack                wait until the host has handled each packet and say what\n"
           "                       became of those it did not handle (exit status 5 or 6);\n"
           "                       --timeout then also bounds each wait for the host (with\n"
           "                       --lines up to %d lines go ahead of the host's answers)\n"
           "  -q, --quiet          print no message when sending fails, and no warning; the\n"
           "                       exit status tells\n"
           "  -v, --verbose        one line on standard error per packet sent (with --lines:\n"
           "                       per lines of one read)\n"
           "  -h, --help           show this help\n"
           "  --version            show the version\n"
           "\n"
           "Packets are at most %u bytes. TEXT, --file and --handler input is read and\n"
           "checked before connecting, so a refusal sends nothing; --lines sends the lines as\n"
           "they come and stops at the first line refused. Without --check, TEXT or --file\n"
           "text for channel %u that the host will drop (not JSON, no handler name) is\n"
           "sent with a warning on standard error, and the exit status stays 0. The\n"
           "channel's socket lives in $KESP_IPC_DIR, else $XDG_RUNTIME_DIR/kesp-ipc, else\n"
           "/tmp/kesp-ipc-<uid>.\n"
           "\n",
           g_program, g_program, g_program, g_program, KESP_NOTIFY_CHANNEL, KESP_HOST_JSON_DEPTH,
           KESP_NOTIFY_CHANNEL, ACK_WINDOW, KESP_MAX_PACKET_SIZE, KESP_NOTIFY_CHANNEL);
    /* In two parts: one string literal of this size passes what C compilers must take. */
    fputs("Exit status:\n"
           "  0  everything was sent (with --ack: and the host handled every packet; without\n"
           "     it, also text the host drops, with a warning, and a --handler the script\n"
           "     lacks, which only --ack learns of)\n"
           "  1  sending failed: nothing listening (also after --wait), unusable channel\n"
           "     directory, unreadable input, packet above the limit, connection lost\n"
           "  2  wrong command line\n"
           "  3  refused by the check (--body, --handler, or --check)\n"
           "  4  --timeout ran out while connecting or sending (with --ack: also while\n"
           "     waiting for the host to handle a packet)\n"
           "  5  --ack: the host called the handler, and it raised an error\n"
           "  6  --ack: the host dropped a packet: not a text packet, not JSON, nested too\n"
           "     deep, no handler name, no handler of that name, out of memory (6 wins\n"
           "     over 5; a line on standard error names the packets and the cause)\n"
           "With --ack, a host that stops or goes away before it handled every packet\n"
           "makes the exit status 1, and a host that does not send acknowledgements (an\n"
           "older one) too. When --ack ends early (status 1 or 4), the message names every\n"
           "packet that was sent and not seen acknowledged, from the first of them to the\n"
           "last one sent; the host may have handled some of them. With --lines it then\n"
           "names the lines read and not sent, if any; no line after those was sent. A\n"
           "--timeout while lines are being sent names those lines too, since some of them\n"
           "may have gone out.\n",
          stdout);
}

/* Prints without asking g_quiet and returns the exit status, so that callers can return its result
   directly. */
static int UsageError(const char* message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program, message, g_program);
    return EXIT_USAGE;
}

/* A message about a failure, unless --quiet. */
static void Report(const char* format, ...) {
    if (g_quiet) return;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", g_program);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

/* Reads errno for the second message, so it must be called right after the failed read. The result
   is the exit status for both cases. */
static int ReportRead(ReadResult result, const char* what, const char* path) {
    if (result == READ_TOO_LARGE)
        Report("%s %s is larger than the packet limit of %u bytes", what, path, KESP_MAX_PACKET_SIZE);
    else
        Report("cannot read %s %s: %s", what, path, strerror(errno));
    return EXIT_SEND_FAILED;
}

static int CheckModes(const SendOptions* o) {
    /* Each source counts as 1 however much it brings: three TEXTs and --file give 2. An empty
       --handler name still counts as a source here and gets its own message further down. */
    int modes = (o->textCount > 0) + (o->file != NULL) + (o->handler != NULL) + o->lines;
    if (o->body && !o->handler) return UsageError("--body needs --handler");
    if (o->quiet && o->verbose) return UsageError("give only one of --verbose and --quiet");
    if (modes == 0) return UsageError("nothing to send: give TEXT, --file, --handler or --lines");
    if (modes > 1) return UsageError("give only one of TEXT, --file, --handler and --lines");
    if (o->handler && !*o->handler) return UsageError("--handler needs a non-empty name");
    if (o->handler && o->binary) return UsageError("a notification is always sent as text; drop --binary");
    if (o->check && o->binary) return UsageError("--check tests text packets for the host; drop --binary");
    return 0;
}

/* The body as given, or read from standard input (-, @-) or a file (@FILE). */
static int LoadBody(const char* body, Buffer* out) {
    /* "-" and "@-" both give the path "-", "@a.json" gives "a.json", and text such as {"a":1}
       gives NULL and is taken as the body itself. */
    const char* path = strcmp(body, "-") == 0 ? "-" : body[0] == '@' ? body + 1 : NULL;
    if (!path) {
        size_t length = strlen(body);
        out->data = malloc(length + 1);
        if (!out->data) {
            Report("out of memory");
            return EXIT_SEND_FAILED;
        }
        /* The extra byte copies the closing zero, so the buffer looks the same as one filled by
           ReadWholeFile. */
        memcpy(out->data, body, length + 1);
        out->size = length;
        return 0;
    }
    ReadResult result = ReadWholeFile(path, KESP_MAX_PACKET_SIZE, out);
    return result == READ_OK ? 0 : ReportRead(result, "--body", strcmp(path, "-") == 0 ? "(standard input)" : path);
}

/* {"head":"zindle://notify/NAME","body":BODY}; the body text is kept as the
 * user wrote it, only the white space around it is trimmed. */
static char* BuildNotification(const char* name, const Buffer* body) {
    static const char prefix[] = "zindle://notify/";
    /* sizeof prefix already counts the closing zero byte, so the prefix and the name fit exactly. */
    char* headText = malloc(sizeof prefix + strlen(name));
    if (!headText) return NULL;
    strcpy(headText, prefix);
    strcat(headText, name);
    /* json-c does the quoting, so a quote or backslash in the name is escaped and cannot end the
       string early: a"b becomes a\"b. */
    json_object* head = json_object_new_string(headText);
    free(headText);
    if (!head) return NULL;
    const char* quoted = json_object_to_json_string_ext(head, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);

    /* Without a body, length is 0 and the trimming loops do nothing. */
    const char* b = body ? body->data : "";
    size_t length = body ? body->size : 0;
    while (length > 0 && isspace((unsigned char)*b)) ++b, --length;
    while (length > 0 && isspace((unsigned char)b[length - 1])) --length;
    /* The fixed parts need 18 bytes: 8 for {"head": and 8 for ,"body": and one each for the
       closing brace and the zero byte. 32 leaves some room. */
    size_t size = strlen(quoted) + length + 32;
    char* doc = malloc(size);
    if (doc) {
        if (body)
            snprintf(doc, size, "{\"head\":%s,\"body\":%.*s}", quoted, (int)length, b);
        else
            snprintf(doc, size, "{\"head\":%s}", quoted);
    }
    /* Also reached when malloc failed; doc is then NULL, which the caller reports as out of
       memory. */
    json_object_put(head);
    return doc;
}

/* Connects, trying again for up to --wait seconds while it fails. */
static ChannelHandle Connect(const SendOptions* o) {
    char timedOut[256];
    snprintf(timedOut, sizeof timedOut, "%s: gave up after %g s: connecting to channel %u did not finish\n",
             g_program, o->timeout, o->channel);
    const double until = MonotonicSeconds() + o->wait;
    for (;;) {
        if (o->timeout > 0) WatchdogArm(o->timeout, g_quiet ? NULL : timedOut, EXIT_TIMED_OUT);
        ChannelHandle channel =
            o->ack ? ChannelConnectAcked(o->channel, o->timeout > 0 ? (uint32_t)(o->timeout * 1000) : KESP_WAIT_FOREVER)
                   : ChannelConnect(o->channel);
        if (o->timeout > 0) WatchdogDisarm();
        if (channel) return channel;
        if (ChannelLastErrorCode() == KESP_ERROR_NO_ACKS) break;
        const double left = until - MonotonicSeconds();
        if (left <= 0) break;
        SleepSeconds(left < 0.05 ? left : 0.05);
    }
    if (o->wait > 0)
        Report("waited %g s: %s", o->wait, ChannelLastError());
    else
        Report("%s", ChannelLastError());
    return 0;
}

/* Sends one packet and returns an exit status, with failures already reported. `what` names the
   packet in the messages, such as "TEXT 2" or a file name. */
static int Send(const SendOptions* o, ChannelHandle channel, const char* data, size_t length, int isText,
                const char* what) {
    /* Tested before the length is cut to 32 bits for ChannelSend; a longer one would otherwise be
       sent with a wrong length. */
    if (length > KESP_MAX_PACKET_SIZE) {
        Report("%s is %zu bytes, above the packet limit of %u bytes", what, length, KESP_MAX_PACKET_SIZE);
        return EXIT_SEND_FAILED;
    }
    if (o->timeout > 0) {
        char timedOut[512];
        snprintf(timedOut, sizeof timedOut,
                 "%s: gave up after %g s: sending %s to channel %u did not finish (the host is not reading); "
                 "it and anything after it were not sent\n",
                 g_program, o->timeout, what, o->channel);
        WatchdogArm(o->timeout, g_quiet ? NULL : timedOut, EXIT_TIMED_OUT);
    }
    int result = ChannelSend(channel, data, (uint32_t)length, isText);
    /* Disarmed before the result is looked at, so the time limit covers the send and not the
       printing after it. */
    if (o->timeout > 0) WatchdogDisarm();
    if (result != 0) {
        Report("%s", ChannelLastError());
        return EXIT_SEND_FAILED;
    }
    if (o->verbose) fprintf(stderr, "%s: sent %s (%zu bytes) to channel %u\n", g_program, what, length, o->channel);
    return 0;
}

/* What the packets of one run of kesp-send are called in its messages. */
typedef struct PacketNames {
    const char* single; /* the one packet of --file or --handler; NULL: numbered */
    const char* kind;   /* "TEXT" or "line" */
    /* The texts sent, packet n at texts[n - 1], to name the handler the host
     * lacks; NULL when they are not kept (--lines). */
    const char* const* texts;
    const size_t* lengths;
    uint64_t count;
} PacketNames;

/* "no handler VeskaService.NAME": the names the packets first..last asked
 * for, when they are known, each once; else the acknowledgement's words. */
static void DescribeOutcome(const PacketNames* names, uint64_t first, uint64_t last, uint32_t outcome, char* text,
                            size_t size) {
    snprintf(text, size, "%s", AckOutcomeText(outcome));
    if (outcome != KESP_ACK_NO_HANDLER || !names->texts || last > names->count) return;
    char listed[384] = "";
    size_t used = 0;
    for (uint64_t n = first; n <= last && used < sizeof listed; ++n) {
        char name[128], earlier[128];
        if (!HandlerNameOf(names->texts[n - 1], names->lengths[n - 1], name, sizeof name)) continue;
        int seen = 0;
        for (uint64_t m = first; m < n && !seen; ++m)
            seen = HandlerNameOf(names->texts[m - 1], names->lengths[m - 1], earlier, sizeof earlier) &&
                   strcmp(name, earlier) == 0;
        if (!seen)
            used += (size_t)snprintf(listed + used, sizeof listed - used, "%sVeskaService.%s", used ? ", " : "", name);
    }
    if (used > 0) snprintf(text, size, "dropped by the host: no handler %s in its script", listed);
}

static void ReportNotHandled(uint64_t first, uint64_t last, uint32_t outcome, void* context) {
    const PacketNames* names = context;
    char text[512];
    DescribeOutcome(names, first, last, outcome, text, sizeof text);
    if (names->single)
        Report("%s: %s", names->single, text);
    else if (first == last)
        Report("%s %llu: %s", names->kind, (unsigned long long)first, text);
    else
        Report("%ss %llu to %llu: %s", names->kind, (unsigned long long)first, (unsigned long long)last, text);
}

/* Prepares a wait that starts before packet 1. It keeps the pointer to names, which must therefore
   live as long as the wait is used. */
static void StartAckWait(const SendOptions* o, ChannelHandle channel, PacketNames* names, AckWait* wait) {
    wait->channel = channel;
    wait->timeoutMs = o->timeout > 0 ? (uint32_t)(o->timeout * 1000) : KESP_WAIT_FOREVER;
    wait->report = ReportNotHandled;
    wait->context = names;
    /* These are running totals and are cleared here alone; AwaitAcks leaves them as they are
       between calls. */
    wait->acked = wait->raised = wait->dropped = 0;
    wait->runFirst = wait->runLast = 0;
    wait->runOutcome = 0;
}

/* Waits for the acknowledgements through packet `through`; the exit status.
 * When the wait ends early, the message names every packet sent and not
 * seen acknowledged: from the first not acknowledged to the last sent, which
 * may lie beyond `through`. */
static int AwaitAcks(const SendOptions* o, AckWait* wait, uint64_t through) {
    const PacketNames* names = wait->context;
    const AckResult result = AckWaitThrough(wait, through);
    const unsigned long long first = wait->acked + 1, last = ChannelPacketsSent(wait->channel);
    switch (result) {
    case ACK_TIMED_OUT:
        if (names->single)
            Report("gave up after %g s: the host did not say it handled %s", o->timeout, names->single);
        else if (first == last)
            Report("gave up after %g s: the host did not say it handled %s %llu, the last one sent", o->timeout,
                   names->kind, first);
        else
            Report("gave up after %g s: the host did not say it handled %ss %llu to %llu, the last one sent",
                   o->timeout, names->kind, first, last);
        return EXIT_TIMED_OUT;
    case ACK_FAILED:
        if (names->single)
            Report("%s; %s was not acknowledged: the host may not have handled it", ChannelLastError(),
                   names->single);
        else if (first == last)
            Report("%s; %s %llu, the last one sent, was not acknowledged: the host may not have handled it",
                   ChannelLastError(), names->kind, first);
        else
            Report("%s; %ss %llu to %llu, the last one sent, were not acknowledged: the host may not have "
                   "handled them",
                   ChannelLastError(), names->kind, first, last);
        return EXIT_SEND_FAILED;
    case ACK_DONE: break;
    }
    return wait->dropped ? EXIT_DROPPED : wait->raised ? EXIT_RAISED : 0;
}

/* With --check: refuses a packet the host would drop. */
static int Check(const SendOptions* o, const char* data, size_t length, const char* what) {
    char reason[512];
    /* Without --check the data is not parsed at all. reason is read only after a refusal. */
    if (!o->check || CheckNotification(data, length, reason, sizeof reason) == CHECK_ACCEPTED) return 0;
    Report("%s refused by --check: %s", what, reason);
    return EXIT_REFUSED;
}

/* Without --check: a text packet sent to the notification service that it
 * will drop is sent as asked (scripts rely on the exit status), with a
 * warning that says why. */
static void WarnIfDropped(const SendOptions* o, const char* data, size_t length, const char* what) {
    char reason[512];
    if (o->check || o->binary || o->channel != KESP_NOTIFY_CHANNEL ||
        CheckNotification(data, length, reason, sizeof reason) == CHECK_ACCEPTED)
        return;
    Report("warning: %s was sent, but the host drops it: %s (--check refuses such text instead of sending it)",
           what, reason);
}

/* What a --timeout during a send of lines first..last says, for the watchdog
 * to write. With --ack (wait not NULL) it also names the lines sent before
 * them that the host did not acknowledge yet: a stopped host may still
 * handle them, and some of the lines being sent may have gone out too. */
static void DescribeBlockedSend(const SendOptions* o, const AckWait* wait, unsigned long first, unsigned long last,
                                char* out, size_t size) {
    char lines[64];
    if (first == last)
        snprintf(lines, sizeof lines, "line %lu", first);
    else
        snprintf(lines, sizeof lines, "lines %lu to %lu", first, last);
    int n = snprintf(out, size,
                     "%s: gave up after %g s: sending %s to channel %u did not finish (the host is not reading)",
                     g_program, o->timeout, lines, o->channel);
    if (n < 0 || (size_t)n >= size) return;
    out += n, size -= (size_t)n;
    if (!wait) {
        snprintf(out, size, first == last ? "; it and anything after it were not sent\n"
                                          : "; some of them and anything after them were not sent\n");
        return;
    }
    const unsigned long long unacked = wait->acked + 1;
    if (unacked < first)
        snprintf(out, size,
                 "; the host did not say it handled lines %llu to %lu: lines %llu to %lu were sent, of %s some "
                 "may have gone out, and nothing after them was sent\n",
                 unacked, last, unacked, first - 1, lines);
    else
        snprintf(out, size, "; the host did not say it handled %s: some of them may have gone out, and nothing "
                            "after them was sent\n",
                 lines);
}

/* Sends the lines first..first+count-1 of --lines in one batch; *sent is
 * how many of them went out whole. wait: the acknowledgements with --ack,
 * else NULL. */
static int SendLineBatch(const SendOptions* o, ChannelHandle channel, const AckWait* wait,
                         const ChannelOutPacket* packets, uint32_t count, unsigned long first, uint32_t* sent) {
    *sent = 0;
    if (count == 0) return 0;
    if (o->timeout > 0) {
        char timedOut[1024];
        DescribeBlockedSend(o, wait, first, first + count - 1, timedOut, sizeof timedOut);
        WatchdogArm(o->timeout, g_quiet ? NULL : timedOut, EXIT_TIMED_OUT);
    }
    int result = ChannelSendBatch(channel, packets, count, sent);
    if (o->timeout > 0) WatchdogDisarm();
    if (result != 0) {
        Report("%s", ChannelLastError());
        return EXIT_SEND_FAILED;
    }
    if (o->verbose) {
        if (count == 1)
            fprintf(stderr, "%s: sent line %lu to channel %u\n", g_program, first, o->channel);
        else
            fprintf(stderr, "%s: sent lines %lu to %lu to channel %u\n", g_program, first, first + count - 1,
                    o->channel);
    }
    return 0;
}

/* The lines of one read, pointing into the input's buffer. */
typedef struct LineBatch {
    ChannelOutPacket* packets;
    size_t count, capacity;
} LineBatch;

/* Stores the pointer and not the text, so an entry is good only while the input's buffer stays as
   it is. SendLines sends the batch before it reads again. */
static int AddLine(LineBatch* batch, const char* data, size_t size, int isText) {
    if (batch->count == batch->capacity) {
        /* Grows to 1024, 2048, 4096 and so on. After a failed realloc the old array stays in the
           batch, and SendLines frees it. */
        size_t capacity = batch->capacity ? batch->capacity * 2 : 1024;
        ChannelOutPacket* grown = realloc(batch->packets, capacity * sizeof *grown);
        if (!grown) return 0;
        batch->packets = grown;
        batch->capacity = capacity;
    }
    ChannelOutPacket* packet = &batch->packets[batch->count++];
    packet->data = data;
    packet->length = (uint32_t)size;
    packet->isText = isText;
    return 1;
}

/* What stopped taking the lines of one read. */
typedef enum LineStop { STOP_NONE, STOP_REFUSED, STOP_TOO_LARGE, STOP_NO_MEMORY } LineStop;

/* Each read of standard input is followed by one batch of all the complete
 * lines it brought, so a line goes out as soon as it has come, however
 * slowly the input flows. A line that cannot go (refused by --check, above
 * the limit) stops the tool after the lines before it were sent. */
static int SendLines(const SendOptions* o, ChannelHandle channel) {
    PacketNames names = {NULL, "line", NULL, NULL, 0};
    int ackEnded = 0; /* the wait for acknowledgements gave up or failed: nothing more to wait for */
    unsigned long unsentFirst = 0, unsentLast = 0; /* lines taken and not sent when it stopped; 0: none */
    AckWait wait;
    StartAckWait(o, channel, &names, &wait);
    LineInput input;
    LineBatch batch = {NULL, 0, 0};
    if (!LineInputInit(&input, KESP_MAX_PACKET_SIZE)) {
        Report("out of memory");
        return EXIT_SEND_FAILED;
    }
    int status = 0;
    unsigned long number = 0; /* lines taken so far */
    char reason[512];
    while (status == 0) {
        LineRead got = LineInputRead(&input);
        if (got == LINE_READ_FAILED) {
            Report("cannot read standard input: %s", strerror(errno));
            status = EXIT_SEND_FAILED;
            break;
        }
        const unsigned long first = number + 1;
        LineStop stop = STOP_NONE;
        LineNext next = LINE_NEXT_NONE;
        const char* line;
        size_t size;
        batch.count = 0;
        while (stop == STOP_NONE && (next = LineInputNext(&input, &line, &size)) == LINE_NEXT_OK) {
            ++number;
            if (o->check && CheckNotification(line, size, reason, sizeof reason) != CHECK_ACCEPTED)
                stop = STOP_REFUSED;
            else if (!AddLine(&batch, line, size, !o->binary))
                stop = STOP_NO_MEMORY;
        }
        if (stop == STOP_NONE && next == LINE_NEXT_TOO_LARGE) stop = STOP_TOO_LARGE;
        if (o->ack && number - batch.count > ACK_WINDOW) {
            /* The lines before this batch, all but a window of them. */
            status = AwaitAcks(o, &wait, number - batch.count - ACK_WINDOW);
            if (status == EXIT_TIMED_OUT || status == EXIT_SEND_FAILED) {
                ackEnded = 1;
                if (batch.count > 0) unsentFirst = first, unsentLast = first + batch.count - 1;
                break;
            }
            status = 0;
        }
        /* The acknowledgements at hand first, so that a --timeout in the send
         * names as few lines the host has handled as it can. */
        if (o->ack && batch.count > 0) AckWaitPoll(&wait);
        uint32_t sent = 0;
        status = SendLineBatch(o, channel, o->ack ? &wait : NULL, batch.packets, (uint32_t)batch.count, first, &sent);
        if (status != 0) {
            if (sent < batch.count) unsentFirst = first + sent, unsentLast = first + batch.count - 1;
            break;
        }
        if (stop == STOP_REFUSED) {
            Report("line %lu refused by --check: %s", number, reason);
            status = EXIT_REFUSED;
        } else if (stop == STOP_NO_MEMORY) {
            Report("out of memory");
            status = EXIT_SEND_FAILED;
        } else if (stop == STOP_TOO_LARGE) {
            /* The line is read to its end before saying so, as any line is. */
            if (LineInputSkipLine(&input))
                Report("line %lu is above the packet limit of %u bytes", number + 1, KESP_MAX_PACKET_SIZE);
            else
                Report("cannot read standard input: %s", strerror(errno));
            status = EXIT_SEND_FAILED;
        } else if (got == LINE_READ_END) {
            break;
        }
    }
    free(batch.packets);
    LineInputFree(&input);
    if (o->ack && !ackEnded && status != EXIT_TIMED_OUT) {
        /* What was sent is waited for also after a refused line or a failed
         * send, so that the messages say which lines the host handled. */
        const uint64_t sent = ChannelPacketsSent(channel);
        const int acked = AwaitAcks(o, &wait, sent);
        /* The lines before the failure are all accounted for: say how far
         * that is, since the failure's own message does not. */
        if (status != 0 && sent > 0 && acked != EXIT_SEND_FAILED && acked != EXIT_TIMED_OUT)
            Report("lines 1 to %llu, all that were sent, were acknowledged (those not named above were handled); "
                   "the lines after them were not sent",
                   (unsigned long long)sent);
        if (status == 0 || acked == EXIT_TIMED_OUT) status = acked;
        ackEnded = acked == EXIT_TIMED_OUT || acked == EXIT_SEND_FAILED;
    }
    /* The message of the wait named the lines up to the last one sent; the
     * lines taken after it were not sent, and no input after them was read. */
    if (ackEnded && unsentFirst) {
        if (unsentFirst == unsentLast)
            Report("line %lu was read and not sent, nor was anything after it", unsentFirst);
        else
            Report("lines %lu to %lu were read and not sent, nor was anything after them", unsentFirst, unsentLast);
    }
    return status;
}

/* A --handler notification, built and checked. */
static int PrepareNotification(const SendOptions* o, char** doc) {
    /* Starts empty, so BufferFree at the end is right on every path, also when there is no --body. */
    Buffer body = {NULL, 0, 0};
    char reason[512];
    /* Starts as accepted, so that without --body the check of the body is simply passed over. */
    CheckResult check = CHECK_ACCEPTED;
    int status = o->body ? LoadBody(o->body, &body) : 0;
    /* The body is checked by itself before it is put, as written, into the notification. */
    if (status == 0 && o->body) check = CheckBody(body.data, body.size, reason, sizeof reason);
    if (status == 0 && check == CHECK_ACCEPTED) {
        *doc = BuildNotification(o->handler, o->body ? &body : NULL);
        if (!*doc) {
            Report("out of memory");
            status = EXIT_SEND_FAILED;
        } else if (strlen(*doc) > KESP_MAX_PACKET_SIZE) {
            Report("the notification is %zu bytes, above the packet limit of %u bytes", strlen(*doc),
                   KESP_MAX_PACKET_SIZE);
            status = EXIT_SEND_FAILED;
        } else {
            /* The finished document is checked again, because the notification around the body
               adds one level of nesting and the name comes from the user too. */
            check = CheckNotification(*doc, strlen(*doc), reason, sizeof reason);
        }
    }
    /* Either check can lead here. The body's own limit is one level below the host's, as the
       notification object takes the first. */
    if (check == CHECK_TOO_DEEP) {
        Report("--body refused: the host reads documents nested at most %d levels deep (every value on the "
               "way in counts: [[1]] is 3 levels), and the body sits inside the notification, so it may be "
               "nested at most %d levels",
               KESP_HOST_JSON_DEPTH, KESP_HOST_JSON_DEPTH - 1);
        status = EXIT_REFUSED;
    } else if (check != CHECK_ACCEPTED) {
        Report("--body refused: %s", reason);
        /* After a refusal by the second check *doc is already set; Run frees it. */
        status = EXIT_REFUSED;
    }
    BufferFree(&body);
    return status;
}

static int Run(const SendOptions* o) {
    const int isText = !o->binary;
    if (o->timeout > 0 && !WatchdogStart()) {
        Report("cannot start the watch for --timeout");
        return EXIT_SEND_FAILED;
    }
    if (o->lines) {
        ChannelHandle channel = Connect(o);
        if (!channel) return EXIT_SEND_FAILED;
        int status = SendLines(o, channel);
        ChannelDestroy(channel);
        return status;
    }

    /* Everything is prepared and checked before connecting, so a refused
     * packet means nothing was sent. */
    int status = 0;
    Buffer content = {NULL, 0, 0};
    char* doc = NULL;
    char what[64];
    if (o->file) {
        ReadResult result = ReadWholeFile(o->file, KESP_MAX_PACKET_SIZE, &content);
        if (result != READ_OK) status = ReportRead(result, "--file", o->file);
        if (status == 0) status = Check(o, content.data, content.size, o->file);
    } else if (o->handler) {
        status = PrepareNotification(o, &doc);
    } else {
        for (int i = 0; i < o->textCount && status == 0; ++i) {
            snprintf(what, sizeof what, "TEXT %d", i + 1);
            size_t length = strlen(o->texts[i]);
            if (length > KESP_MAX_PACKET_SIZE) {
                Report("%s is %zu bytes, above the packet limit of %u bytes", what, length, KESP_MAX_PACKET_SIZE);
                status = EXIT_SEND_FAILED;
            } else {
                status = Check(o, o->texts[i], length, what);
            }
        }
    }
    if (status == 0) {
        ChannelHandle channel = Connect(o);
        if (!channel) {
            status = EXIT_SEND_FAILED;
        } else {
            const char* single = o->file ? content.data : doc;
            const size_t singleLength = o->file ? content.size : doc ? strlen(doc) : 0;
            size_t* lengths = o->textCount > 0 ? malloc((size_t)o->textCount * sizeof *lengths) : NULL;
            for (int i = 0; lengths && i < o->textCount; ++i) lengths[i] = strlen(o->texts[i]);
            PacketNames names = {o->file ? o->file : doc ? "the notification" : NULL, "TEXT", NULL, NULL, 0};
            if (single) {
                names.texts = &single;
                names.lengths = &singleLength;
                names.count = 1;
            } else if (lengths) {
                names.texts = (const char* const*)o->texts;
                names.lengths = lengths;
                names.count = (uint64_t)o->textCount;
            }
            if (o->file) {
                status = Send(o, channel, content.data, content.size, isText, o->file);
                if (status == 0) WarnIfDropped(o, content.data, content.size, o->file);
            } else if (doc) {
                status = Send(o, channel, doc, strlen(doc), 1, "the notification");
            } else {
                for (int i = 0; i < o->textCount && status == 0; ++i) {
                    snprintf(what, sizeof what, "TEXT %d", i + 1);
                    status = Send(o, channel, o->texts[i], strlen(o->texts[i]), isText, what);
                    if (status == 0) WarnIfDropped(o, o->texts[i], strlen(o->texts[i]), what);
                }
            }
            if (o->ack && status != EXIT_TIMED_OUT && ChannelPacketsSent(channel) > 0) {
                AckWait wait;
                StartAckWait(o, channel, &names, &wait);
                const int acked = AwaitAcks(o, &wait, ChannelPacketsSent(channel));
                if (status == 0 || acked == EXIT_TIMED_OUT) status = acked;
            }
            free(lengths);
            ChannelDestroy(channel);
        }
    }
    BufferFree(&content);
    free(doc);
    return status;
}

int main(int argc, char** argv) {
    SendOptions options;
    char error[512];
    /* A failed parse has nothing to free, so this can return directly. */
    if (!ParseSendOptions(argc, argv, &options, error, sizeof error)) return UsageError(error);
    int status = 0;
    /* --help and --version are handled before CheckModes, so they work with nothing to send. An
       unknown option beside them is still an error, as parsing comes first. */
    if (options.help) {
        Usage();
    } else if (options.version) {
        printf("%s %s\n", g_program, VESKA_VERSION);
    } else if ((status = CheckModes(&options)) == 0) {
        g_quiet = options.quiet;
        /* Done before Run, and so before the first read of standard input. */
        UseBinaryStdin();
        status = Run(&options);
    }
    /* Reached by help, version, refused modes and a finished Run alike. Run must be over by then,
       as it reads the TEXT array. */
    FreeSendOptions(&options);
    return status;
}

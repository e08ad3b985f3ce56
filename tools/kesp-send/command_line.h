/* kesp-send's command line. */
#ifndef KESP_SEND_COMMAND_LINE_H
#define KESP_SEND_COMMAND_LINE_H

#include <stddef.h>
#include <stdint.h>

typedef struct SendOptions {
    uint32_t channel;
    const char* file;    /* --file: path, "-" for standard input */
    const char* handler; /* --handler */
    const char* body;    /* --body as given: JSON, "-" or "@FILE" */
    int lines, binary, check, quiet, verbose;
    int ack; /* --ack: wait until the host handled each packet */
    double timeout; /* --timeout seconds; 0: no limit */
    double wait;    /* --wait seconds; 0: one attempt */
    int help, version;
    char** texts; /* the TEXT arguments, in their order */
    int textCount;
} SendOptions;

/* Fills *options from argv; options and TEXT arguments may come in any
 * order, and "--" makes all that follows TEXT. On a wrong command line
 * returns 0 with one line of explanation in error. */
int ParseSendOptions(int argc, char** argv, SendOptions* options, char* error, size_t size);

void FreeSendOptions(SendOptions* options);

#endif

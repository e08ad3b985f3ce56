/*
 * Turns argv into a SendOptions in one pass from left to right. FindOption looks an argument up in
 * kOptions and splits off a value given after "=", ParseSendOptions fetches a separate value if
 * there was none, and ParseChannel and ParseSeconds convert the numeric ones. The first error ends
 * the pass with a message. Which options go together is left to the caller. The strings stay in
 * argv, so argv must outlive the options.
 */
#include "command_line.h"

#include <kespIPC.h>

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum OptionId { OPT_CHANNEL, OPT_FILE, OPT_HANDLER, OPT_BODY, OPT_LINES, OPT_BINARY, OPT_CHECK,
                OPT_TIMEOUT, OPT_WAIT, OPT_QUIET, OPT_VERBOSE, OPT_HELP, OPT_VERSION, OPT_ACK };

typedef struct OptionSpec {
    const char* name;  /* long form, without "--" */
    char shortName;    /* 0: none */
    int takesValue;
    enum OptionId id;
} OptionSpec;

static const OptionSpec kOptions[] = {
    {"channel", 0, 1, OPT_CHANNEL}, {"file", 0, 1, OPT_FILE},       {"handler", 0, 1, OPT_HANDLER},
    {"body", 0, 1, OPT_BODY},       {"lines", 0, 0, OPT_LINES},     {"binary", 0, 0, OPT_BINARY},
    {"check", 0, 0, OPT_CHECK},     {"timeout", 0, 1, OPT_TIMEOUT}, {"wait", 0, 1, OPT_WAIT},
    {"quiet", 'q', 0, OPT_QUIET},   {"verbose", 'v', 0, OPT_VERBOSE}, {"help", 'h', 0, OPT_HELP},
    {"version", 0, 0, OPT_VERSION}, {"ack", 0, 0, OPT_ACK},
};

static int ParseChannel(const char* text, uint32_t* number) {
    if (!*text) return 0;
    /* strtoull itself would take leading white space and a sign, and would turn "-1" into a huge
       number, so digits alone are let through. */
    for (const char* p = text; *p; ++p)
        if (!isdigit((unsigned char)*p)) return 0;
    errno = 0;
    unsigned long long v = strtoull(text, NULL, 10);
    /* errno catches what does not fit strtoull's own type, the comparison what does not fit 32
       bits, such as 4294967296. */
    if (errno != 0 || v > 0xFFFFFFFFull) return 0;
    *number = (uint32_t)v;
    return 1;
}

/* A number of seconds: a non-negative decimal number, at most a day. */
static int ParseSeconds(const char* text, double* seconds) {
    /* strtod skips leading white space and reports no error for empty text, so both are refused
       beforehand. */
    if (!*text || isspace((unsigned char)*text)) return 0;
    char* end = NULL;
    double v = strtod(text, &end);
    /* Text left over, as in "5s", is refused, and so are "inf" and "nan", which strtod accepts. */
    if (*end != '\0' || !isfinite(v) || v < 0 || v > 86400) return 0;
    *seconds = v;
    return 1;
}

static const OptionSpec* FindOption(const char* argument, const char** inlineValue) {
    *inlineValue = NULL;
    if (argument[1] != '-') {
        /* Short options cannot be joined: "-qv" is unknown. */
        if (argument[2] != '\0') return NULL;
        /* Entries without a short form hold 0 and cannot match, because the caller takes a lone
           "-" as TEXT. */
        for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i)
            if (kOptions[i].shortName == argument[1]) return &kOptions[i];
        return NULL;
    }
    const char* name = argument + 2;
    const char* equals = strchr(name, '=');
    size_t length = equals ? (size_t)(equals - name) : strlen(name);
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        /* The lengths must agree too, so "--file=a" compares 4 characters and finds "file", while
           "--fil" finds nothing. */
        if (strlen(kOptions[i].name) == length && strncmp(kOptions[i].name, name, length) == 0) {
            if (equals) *inlineValue = equals + 1;
            return &kOptions[i];
        }
    }
    return NULL;
}

int ParseSendOptions(int argc, char** argv, SendOptions* o, char* error, size_t size) {
    memset(o, 0, sizeof *o);
    o->channel = KESP_NOTIFY_CHANNEL;
    /* An argument adds at most one text, so argc entries are enough; the extra one keeps the size
       above zero. */
    char** texts = calloc((size_t)argc + 1, sizeof *texts);
    if (!texts) {
        snprintf(error, size, "out of memory");
        return 0;
    }
    int textCount = 0, ok = 1;
    int onlyTexts = 0;
    for (int i = 1; i < argc && ok; ++i) {
        const char* argument = argv[i];
        if (onlyTexts || argument[0] != '-' || argument[1] == '\0') {
            texts[textCount++] = argv[i];
            continue;
        }
        if (strcmp(argument, "--") == 0) {
            onlyTexts = 1;
            continue;
        }
        const char* value = NULL;
        const OptionSpec* known = FindOption(argument, &value);
        /* The option as typed, without an inline value. */
        int typedLength = (int)(argument[1] == '-' ? strcspn(argument, "=") : strlen(argument));
        if (!known) {
            snprintf(error, size, "unknown option %.*s", typedLength, argument);
            ok = 0;
            break;
        }
        if (!known->takesValue && value) {
            snprintf(error, size, "%.*s takes no value", typedLength, argument);
            ok = 0;
            break;
        }
        if (known->takesValue && !value) {
            if (i + 1 >= argc) {
                snprintf(error, size, "%s needs a value", argument);
                ok = 0;
                break;
            }
            /* The next argument is taken whatever it looks like, which is how "--body -" gets its
               "-". */
            value = argv[++i];
        }
        switch (known->id) {
            case OPT_CHANNEL:
                if (!ParseChannel(value, &o->channel)) {
                    snprintf(error, size, "%.*s needs a number from 0 to 4294967295, not '%s'", typedLength,
                             argument, value);
                    ok = 0;
                }
                break;
            case OPT_TIMEOUT:
            case OPT_WAIT:
                if (!ParseSeconds(value, known->id == OPT_TIMEOUT ? &o->timeout : &o->wait)) {
                    snprintf(error, size, "%.*s needs a number of seconds from 0 to 86400, not '%s'",
                             typedLength, argument, value);
                    ok = 0;
                }
                break;
            case OPT_FILE: o->file = value; break;
            case OPT_HANDLER: o->handler = value; break;
            case OPT_BODY: o->body = value; break;
            case OPT_LINES: o->lines = 1; break;
            case OPT_BINARY: o->binary = 1; break;
            case OPT_CHECK: o->check = 1; break;
            case OPT_ACK: o->ack = 1; break;
            case OPT_QUIET: o->quiet = 1; break;
            case OPT_VERBOSE: o->verbose = 1; break;
            case OPT_HELP: o->help = 1; break;
            case OPT_VERSION: o->version = 1; break;
        }
    }
    if (!ok) {
        /* options->texts is still NULL from the memset, so the caller has nothing to free after an
           error. */
        free(texts);
        return 0;
    }
    o->texts = texts;
    o->textCount = textCount;
    return 1;
}

void FreeSendOptions(SendOptions* options) {
    /* Frees the array alone; the strings belong to argv. */
    free(options->texts);
    options->texts = NULL;
}

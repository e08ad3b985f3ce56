/* kesp-send: sends packets to a kespIPC channel from the command line. */
#define _GNU_SOURCE
#include <kespIPC.h>

#include <json-c/json.h>

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Parses the command line into one of four sources (texts, a file, a notification or the lines of
   standard input) and sends the result as packets over one channel connection. Texts, a file and a
   notification are first loaded and measured against the packet limit, and only then does main
   connect. Lines are streamed instead: main connects first, and SendLines reads and sends one at a
   time, so earlier lines are already sent when a later one fails. The helpers print their own
   error messages, and the status they return becomes the exit status. */
enum { EXIT_SEND_FAILED = 1, EXIT_USAGE = 2 };

static const char* g_program = "kesp-send";

static void Usage(FILE* out) {
    /* The arguments must follow the order of the placeholders: four program names, then the
       default channel, then the packet limit. */
    fprintf(out,
            "Usage: %s [--channel N] [--binary] TEXT...\n"
            "       %s [--channel N] [--binary] --file F\n"
            "       %s [--channel N] --handler NAME [--body JSON]\n"
            "       %s [--channel N] [--binary] --lines\n"
            "\n"
            "Sends packets to the server of a kespIPC channel.\n"
            "\n"
            "  TEXT...          send each TEXT as one text packet\n"
            "  --file F         send the whole content of file F as one packet (F = - reads\n"
            "                   standard input)\n"
            "  --handler NAME   send the notification {\"head\":\"zindle://notify/NAME\",\"body\":JSON}\n"
            "  --body JSON      the notification's body; checked to be valid JSON first and\n"
            "                   sent as written (without --body the document has no body)\n"
            "  --lines          send each line of standard input as one packet (the line end\n"
            "                   is not sent; empty lines are sent as empty packets)\n"
            "  --channel N      channel number (default %u)\n"
            "  --binary         mark packets as binary instead of text\n"
            "  --help           show this help\n"
            "\n"
            "Packets are at most %u bytes. The channel's socket lives in $KESP_IPC_DIR,\n"
            "else $XDG_RUNTIME_DIR/kesp-ipc, else /tmp/kesp-ipc-<uid>.\n"
            "\n"
            "Exit status: 0 when everything was sent; 1 when sending failed (nothing\n"
            "listening, unusable directory, packet too large, connection lost); 2 for a\n"
            "wrong command line or an invalid --body.\n",
            g_program, g_program, g_program, g_program, KESP_NOTIFY_CHANNEL, KESP_MAX_PACKET_SIZE);
}

/* Returns the exit status, so that main can report a mistake and leave in a single return
   statement. */
static int UsageError(const char* message) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program, message, g_program);
    return EXIT_USAGE;
}

/* Holds raw bytes: data is not NUL-terminated and may contain zero bytes, so size alone tells
   where the content ends. The memory is on the heap, and main frees it even after a failed read. */
typedef struct Buffer {
    char* data;
    size_t size;
} Buffer;

/* Reads the whole file (or standard input for "-") into *out, refusing
 * content above the packet limit. */
static int ReadWholeFile(const char* path, Buffer* out) {
    FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "%s: cannot open %s: %s\n", g_program, path, strerror(errno));
        return EXIT_SEND_FAILED;
    }
    size_t cap = 65536;
    out->data = malloc(cap);
    out->size = 0;
    int status = 0;
    for (;;) {
        /* Catches both a failed first malloc and a failed realloc from the previous round, which
           leaves data NULL. */
        if (!out->data) {
            fprintf(stderr, "%s: out of memory reading %s\n", g_program, path);
            status = EXIT_SEND_FAILED;
            break;
        }
        size_t n = fread(out->data + out->size, 1, cap - out->size, f);
        out->size += n;
        /* Tested after each read, so an endless or huge input is given up soon after it passes the
           limit instead of being loaded whole. */
        if (out->size > KESP_MAX_PACKET_SIZE) {
            fprintf(stderr, "%s: %s is larger than the packet limit of %u bytes\n", g_program, path,
                    KESP_MAX_PACKET_SIZE);
            status = EXIT_SEND_FAILED;
            break;
        }
        /* fread gives 0 both at the end of the input and on an error; ferror tells the two apart.
           A short but non-zero read just goes round again. */
        if (n == 0) {
            if (ferror(f)) {
                fprintf(stderr, "%s: cannot read %s: %s\n", g_program, path, strerror(errno));
                status = EXIT_SEND_FAILED;
            }
            break;
        }
        /* Growing as soon as the buffer is full keeps the next fread from being asked for 0 bytes,
           which would look like the end of the input. */
        if (out->size == cap) {
            cap *= 2;
            char* grown = realloc(out->data, cap);
            /* A failed realloc leaves the old block allocated, so it is freed here before its
               pointer is overwritten with NULL. */
            if (!grown) free(out->data);
            out->data = grown;
        }
    }
    if (f != stdin) fclose(f);
    return status;
}

/* True when text is one complete JSON value, with nothing but white space
 * around it. */
static int IsJson(const char* text) {
    size_t length = strlen(text);
    struct json_tokener* tok = json_tokener_new();
    if (!tok) return 0;
    /* The extra 1 hands the terminating NUL to the tokener. Without it a bare number such as 12
       would count as unfinished, since more digits could follow. */
    json_object* value = json_tokener_parse_ex(tok, text, (int)length + 1);
    /* The error code decides, not the returned pointer, because the valid text null also parses to
       a NULL object. */
    int ok = json_tokener_get_error(tok) == json_tokener_success;
    if (ok) {
        /* The tokener stops after the first value, so the rest is checked here: "{} " passes,
           while "{} x" fails at the x. */
        for (size_t i = json_tokener_get_parse_end(tok); i < length; ++i)
            if (!isspace((unsigned char)text[i])) ok = 0;
    }
    json_object_put(value);
    json_tokener_free(tok);
    return ok;
}

/* Builds {"head":"zindle://notify/NAME","body":BODY}; the body text is kept as
 * the user wrote it (only surrounding white space is trimmed). */
static char* BuildNotification(const char* name, const char* body) {
    size_t prefixLength = strlen("zindle://notify/");
    char* head = malloc(prefixLength + strlen(name) + 1);
    if (!head) return NULL;
    strcpy(head, "zindle://notify/");
    strcat(head, name);
    /* json-c does the quoting, so a quote or backslash in the name is escaped and cannot break the
       document. */
    json_object* headJson = json_object_new_string(head);
    free(head);
    if (!headJson) return NULL;
    /* The string belongs to headJson, so headJson must stay alive until the document has been
       formatted. NOSLASHESCAPE keeps the slashes of the address from being written as \/. */
    const char* quoted = json_object_to_json_string_ext(headJson, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);

    const char* b = body ? body : "";
    while (isspace((unsigned char)*b)) ++b;
    size_t bodyLength = strlen(b);
    while (bodyLength > 0 && isspace((unsigned char)b[bodyLength - 1])) --bodyLength;

    /* The fixed text needs 18 bytes at most: 8 for {"head":, 8 for ,"body":, 1 for the closing
       brace and 1 for the NUL. The 32 covers that. */
    size_t size = strlen(quoted) + bodyLength + 32;
    char* doc = malloc(size);
    if (doc) {
        if (body)
            snprintf(doc, size, "{\"head\":%s,\"body\":%.*s}", quoted, (int)bodyLength, b);
        else
            snprintf(doc, size, "{\"head\":%s}", quoted);
    }
    json_object_put(headJson);
    return doc;
}

/* Accepts decimal digits only and writes *number only on success, so the caller's default survives
   a refused text. */
static int ParseChannel(const char* text, uint32_t* number) {
    if (!*text) return 0;
    /* strtoull itself would skip leading white space and accept a sign, turning "-1" into a huge
       value, so anything but digits is refused beforehand. */
    for (const char* p = text; *p; ++p)
        if (!isdigit((unsigned char)*p)) return 0;
    errno = 0;
    unsigned long long v = strtoull(text, NULL, 10);
    /* errno catches numbers too big for unsigned long long, and the comparison catches the rest:
       4294967295 passes, 4294967296 does not. */
    if (errno != 0 || v > 0xFFFFFFFFull) return 0;
    *number = (uint32_t)v;
    return 1;
}

static int Send(ChannelHandle channel, const void* data, size_t length, int isText) {
    /* Must come before the cast to uint32_t below, which would silently cut down a larger length. */
    if (length > KESP_MAX_PACKET_SIZE) {
        fprintf(stderr, "%s: packet of %zu bytes is above the limit of %u bytes\n", g_program, length,
                KESP_MAX_PACKET_SIZE);
        return EXIT_SEND_FAILED;
    }
    if (ChannelSend(channel, data, (uint32_t)length, isText) != 0) {
        fprintf(stderr, "%s: %s\n", g_program, ChannelLastError());
        return EXIT_SEND_FAILED;
    }
    return 0;
}

/* Reports a failure itself, so callers only have to test the handle and set the exit status. A
   handle that is returned must be given to ChannelDestroy. */
static ChannelHandle Connect(uint32_t number) {
    ChannelHandle channel = ChannelConnect(number);
    if (!channel) fprintf(stderr, "%s: %s\n", g_program, ChannelLastError());
    return channel;
}

/* Reads one line of f with its line end into *line (grown as needed, NUL
 * added); returns its length, or -1 at the end of input or out of memory.
 * Standard C only, since getline is not everywhere. */
static long long ReadLine(char** line, size_t* cap, FILE* f) {
    size_t length = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        /* Leaves room for this character and the final NUL. With a capacity of 256, the character
           at index 254 still fits; the one at index 255 doubles the buffer to 512. */
        if (length + 2 > *cap) {
            size_t grown = *cap ? *cap * 2 : 256;
            char* bigger = realloc(*line, grown);
            if (!bigger) return -1;
            *line = bigger;
            *cap = grown;
        }
        (*line)[length++] = (char)c;
        if (c == '\n') break;
    }
    /* Nothing was read before the end of the input. A last line without a line end has a length
       above 0 and is still returned. */
    if (length == 0) return -1;
    (*line)[length] = '\0';
    return (long long)length;
}

/* Reuses one line buffer for all lines and stops at the first failure. Lengths come from ReadLine
   rather than strlen, so zero bytes inside a line are sent too. */
static int SendLines(ChannelHandle channel, int isText) {
    char* line = NULL;
    size_t cap = 0;
    long long n;
    int status = 0;
    unsigned long lineNumber = 0;
    while (status == 0 && (n = ReadLine(&line, &cap, stdin)) >= 0) {
        ++lineNumber;
        size_t length = (size_t)n;
        /* Strips one line end of either style: "ab\r\n" has 4 bytes and is sent as 2, and a lone
           "\n" becomes an empty packet. */
        if (length > 0 && line[length - 1] == '\n') --length;
        if (length > 0 && line[length - 1] == '\r') --length;
        /* Send has the same limit, but checking here lets the message name the line. */
        if (length > KESP_MAX_PACKET_SIZE) {
            fprintf(stderr, "%s: line %lu is %zu bytes, above the packet limit of %u bytes\n", g_program,
                    lineNumber, length, KESP_MAX_PACKET_SIZE);
            status = EXIT_SEND_FAILED;
            break;
        }
        status = Send(channel, line, length, isText);
    }
    /* ReadLine returns a negative value both at the end of the input and after a read error, so
       ferror is needed to tell them apart. */
    if (status == 0 && ferror(stdin)) {
        fprintf(stderr, "%s: cannot read standard input: %s\n", g_program, strerror(errno));
        status = EXIT_SEND_FAILED;
    }
    free(line);
    return status;
}

int main(int argc, char** argv) {
    uint32_t number = KESP_NOTIFY_CHANNEL;
    const char* file = NULL;
    const char* handler = NULL;
    const char* body = NULL;
    int lines = 0, binary = 0;

    static const struct option options[] = {
        {"channel", required_argument, NULL, 'c'}, {"file", required_argument, NULL, 'f'},
        {"handler", required_argument, NULL, 'H'}, {"body", required_argument, NULL, 'b'},
        {"lines", no_argument, NULL, 'l'},         {"binary", no_argument, NULL, 'B'},
        {"help", no_argument, NULL, 'h'},          {NULL, 0, NULL, 0}};
    /* Silences getopt's own messages; the default case below reports through UsageError instead. */
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, NULL)) != -1) {
        switch (opt) {
            case 'c':
                if (!ParseChannel(optarg, &number)) return UsageError("--channel needs a number from 0 to 4294967295");
                break;
            case 'f': file = optarg; break;
            case 'H': handler = optarg; break;
            case 'b': body = optarg; break;
            case 'l': lines = 1; break;
            case 'B': binary = 1; break;
            case 'h': Usage(stdout); return 0;
            default: {
                char message[256];
                if (optopt)
                    snprintf(message, sizeof message, "option -%c is unknown or needs a value", optopt);
                else
                    snprintf(message, sizeof message, "option %s is unknown or needs a value", argv[optind - 1]);
                return UsageError(message);
            }
        }
    }
    int texts = argc - optind;
    /* Each source counts once, however often its option or text is repeated, so the sum must be
       exactly 1. For example, --lines together with two texts gives 2 and is refused. */
    int modes = (texts > 0) + (file != NULL) + (handler != NULL) + lines;
    if (body && !handler) return UsageError("--body needs --handler");
    if (modes == 0) return UsageError("nothing to send: give TEXT, --file, --handler or --lines");
    if (modes > 1) return UsageError("give only one of TEXT, --file, --handler and --lines");
    if (handler && !*handler) return UsageError("--handler needs a non-empty name");
    if (handler && binary) return UsageError("a notification is always sent as text; drop --binary");
    if (body && !IsJson(body)) {
        fprintf(stderr, "%s: --body is not valid JSON: %s\n", g_program, body);
        return EXIT_USAGE;
    }
    const int isText = !binary;

    if (lines) {
        ChannelHandle channel = Connect(number);
        if (!channel) return EXIT_SEND_FAILED;
        int status = SendLines(channel, isText);
        ChannelDestroy(channel);
        return status;
    }

    /* Everything is prepared and checked before connecting, so a refused
     * packet means nothing was sent. */
    int status = 0;
    /* Starting both pointers at NULL lets the two free calls at the end run whichever source was
       chosen. */
    Buffer content = {NULL, 0};
    char* doc = NULL;
    if (file) {
        status = ReadWholeFile(file, &content);
    } else if (handler) {
        doc = BuildNotification(handler, body);
        if (!doc) {
            fprintf(stderr, "%s: out of memory\n", g_program);
            status = EXIT_SEND_FAILED;
        } else if (strlen(doc) > KESP_MAX_PACKET_SIZE) {
            fprintf(stderr, "%s: the notification is %zu bytes, above the packet limit of %u bytes\n", g_program,
                    strlen(doc), KESP_MAX_PACKET_SIZE);
            status = EXIT_SEND_FAILED;
        }
    } else {
        /* Measures every text before the first is sent, so one that is too long in third place
           also holds back the first two. */
        for (int i = optind; i < argc && status == 0; ++i) {
            if (strlen(argv[i]) > KESP_MAX_PACKET_SIZE) {
                fprintf(stderr, "%s: TEXT %d is %zu bytes, above the packet limit of %u bytes\n", g_program,
                        i - optind + 1, strlen(argv[i]), KESP_MAX_PACKET_SIZE);
                status = EXIT_SEND_FAILED;
            }
        }
    }
    if (status == 0) {
        ChannelHandle channel = Connect(number);
        if (!channel) {
            status = EXIT_SEND_FAILED;
        } else {
            /* Tests file rather than the content, so an empty file still goes out as a packet of 0
               bytes. */
            if (file)
                status = Send(channel, content.data, content.size, isText);
            else if (doc)
                status = Send(channel, doc, strlen(doc), 1);
            else
                for (int i = optind; i < argc && status == 0; ++i)
                    status = Send(channel, argv[i], strlen(argv[i]), isText);
            ChannelDestroy(channel);
        }
    }
    free(content.data);
    free(doc);
    return status;
}

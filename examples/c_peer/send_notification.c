/*
 * send_notification: the smallest peer of the notification service.
 *
 *   kesp-example-peer NAME JSON      (also --help, --version)
 *
 * connects to channel 33 and sends the text packet
 *   {"head":"zindle://notify/NAME","body":JSON}
 * which makes the service call the Lua function VeskaService.NAME with the
 * body as its argument. JSON is put into the document as given.
 */
#include <kespIPC.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The project's build gives its version; built on its own, it has none. */
#ifndef VESKA_VERSION
#define VESKA_VERSION "(built outside VeskaService)"
#endif

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("kesp-example-peer %s\n", VESKA_VERSION);
        return 0;
    }
    const int help = argc == 2 && strcmp(argv[1], "--help") == 0;
    if (help || argc != 3) {
        fprintf(help ? stdout : stderr,
                "Usage: %s NAME JSON\n"
                "Sends {\"head\":\"zindle://notify/NAME\",\"body\":JSON} on channel %u.\n",
                argv[0], KESP_NOTIFY_CHANNEL);
        return help ? 0 : 2;
    }
    const char* name = argv[1];
    const char* body = argv[2];
    if (strpbrk(name, "\"\\") != NULL) {
        fprintf(stderr, "%s: the handler name must not contain quotes or backslashes\n", argv[0]);
        return 2;
    }

    /* Build the document. */
    size_t size = strlen(name) + strlen(body) + 64;
    char* document = malloc(size);
    if (document == NULL) return 1;
    snprintf(document, size, "{\"head\":\"zindle://notify/%s\",\"body\":%s}", name, body);

    /* Connect, send one text packet, disconnect. */
    ChannelHandle channel = ChannelConnect(KESP_NOTIFY_CHANNEL);
    if (channel == 0) {
        fprintf(stderr, "%s: %s\n", argv[0], ChannelLastError());
        free(document);
        return 1;
    }
    int status = 0;
    if (ChannelSendText(channel, document) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], ChannelLastError());
        status = 1;
    }
    ChannelDestroy(channel);
    free(document);
    return status;
}

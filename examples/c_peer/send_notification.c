/*
 * send_notification: the smallest peer of the notification service.
 *
 *   kesp-example-peer NAME JSON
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

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc == 2 ? stdout : stderr,
                "Usage: %s NAME JSON\n"
                "Sends {\"head\":\"zindle://notify/NAME\",\"body\":JSON} on channel %u.\n",
                argv[0], KESP_NOTIFY_CHANNEL);
        return argc == 2 ? 0 : 2;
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

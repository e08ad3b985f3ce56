/* The public header used from C: it compiles as C11, its layout asserts
 * hold, and a C caller can connect and send. */
#include <kespIPC.h>

#include <string.h>

int kesp_c_send_text(uint32_t number, const char* text) {
    ChannelHandle h = ChannelConnect(number);
    if (h == 0) return -1;
    int rc = ChannelSend(h, text, (uint32_t)strlen(text), 1);
    ChannelDestroy(h);
    return rc;
}

size_t kesp_c_text_offset(void) { return offsetof(SharePacket, text); }
size_t kesp_c_flag_offset(void) { return offsetof(SharePacket, isText); }

// The header seen from C and from C++ agrees, and C callers work.
#include "support.h"

#include <gtest/gtest.h>

// Compares record offsets computed in C with the ones C++ sees, then has a C function connect to a
// live channel server and send it a packet.
extern "C" int kesp_c_send_text(uint32_t number, const char* text);
extern "C" size_t kesp_c_text_offset(void);
extern "C" size_t kesp_c_flag_offset(void);

using namespace kesptest;

TEST(KespHeader, CAndCppSeeTheSameRecords) {
    EXPECT_EQ(kesp_c_flag_offset(), 76u);
    EXPECT_EQ(kesp_c_text_offset(), 80u);
    EXPECT_EQ(offsetof(SharePacket, text), kesp_c_text_offset());
    EXPECT_EQ(sizeof(DisconnectRecord), 36u);

    TempIpcDir dir;
    ChannelHandle server = ChannelCreate(33);
    ASSERT_NE(server, 0u) << ChannelLastError();
    ASSERT_EQ(kesp_c_send_text(33, "from C"), 0);
    // The C peer has already destroyed its handle here; its packet still comes ahead of its
    // disconnect.
    Received r = Next(server);
    ASSERT_EQ(r.code, KESP_EVENT_PACKET);
    EXPECT_EQ(r.bytes, "from C");
    ChannelDestroy(server);
}

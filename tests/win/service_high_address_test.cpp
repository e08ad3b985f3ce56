// The 64-bit build: the service window finds its service through the
// window's user data, a pointer-sized slot. A service placed above 4 GiB
// must be found at its full address; a slot or a cast of 32 bits would cut
// the address and the window procedure would read another object.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <new>

#include "channel_peer.h"
#include "message_pump.h"
#include "notify_service.h"
#include "scoped_ipc_dir.h"

static_assert(sizeof(void*) == 8, "built for x86_64 only");

namespace {

using std::chrono::milliseconds;

// Committed memory for one service, at the first free address of 8 GiB,
// 16 GiB, ... 1 TiB: every one of them needs more than 32 bits.
void* ReserveAboveFourGiB(size_t size) {
    for (uint64_t base = uint64_t{1} << 33; base <= uint64_t{1} << 40; base <<= 1) {
        void* block = VirtualAlloc(reinterpret_cast<void*>(base), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (block) return block;
    }
    return nullptr;
}

TEST(ServiceAboveFourGiB, TheWindowFindsItsServiceAndItsWakeDrainsTheChannel) {
    ScopedIpcDir ipcDir;
    void* block = ReserveAboveFourGiB(sizeof(NotifyService));
    ASSERT_NE(block, nullptr) << "VirtualAlloc above 4 GiB failed: error " << GetLastError();
    ASSERT_GT(reinterpret_cast<uintptr_t>(block), uintptr_t{0xFFFFFFFF});
    {
        auto* service = new (block) NotifyService;
        EXPECT_EQ(GetWindowLongPtrW(service->Window(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(service));
        ASSERT_TRUE(service->Start());
        {
            ChannelPeer peer;
            ASSERT_TRUE(peer.Connected()) << ChannelLastError();
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.Send("not a notification"));
        }

        ChannelQueueStats stats{};
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
        while (ChannelGetQueueStats(service->Channel(), &stats) && stats.queuedPackets < 3 &&
               std::chrono::steady_clock::now() < deadline)
            Sleep(1);
        ASSERT_EQ(stats.queuedPackets, 3u);

        // The wake reaches the window; its procedure drains the service's
        // channel, which only the service at its full address can do.
        MSG message;
        ASSERT_TRUE(TakeMessage(message, milliseconds(20000)));
        EXPECT_EQ(message.hwnd, service->Window());
        DispatchMessageW(&message);
        ASSERT_TRUE(ChannelGetQueueStats(service->Channel(), &stats));
        EXPECT_EQ(stats.queuedPackets, 0u);
        service->~NotifyService();
    }
    EXPECT_TRUE(VirtualFree(block, 0, MEM_RELEASE));
}

}  // namespace

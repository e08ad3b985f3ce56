#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "channel_peer.h"
#include "message_pump.h"
#include "scoped_ipc_dir.h"
#include "service/notify_service.h"
#include "service/service_window.h"

namespace {

using std::chrono::milliseconds;

class NotifyServiceTest : public ::testing::Test {
protected:
    ScopedIpcDir ipcDir;
};

TEST_F(NotifyServiceTest, ConstructionMakesTheLinkedWindowOnly) {
    NotifyService service;
    ASSERT_NE(service.Window(), nullptr);
    EXPECT_EQ(GetWindowLongW(service.Window(), GWL_USERDATA), reinterpret_cast<LONG>(&service));
    EXPECT_EQ(service.Channel(), 0u);
    EXPECT_FALSE(service.IsStarted());
    EXPECT_FALSE(service.Stop());
}

TEST_F(NotifyServiceTest, TheListenerPostsOneMessagePerEvent) {
    NotifyService service;
    ASSERT_TRUE(service.Start());
    EXPECT_FALSE(service.Start());
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(peer.Send(text));
    peer.Leave();

    std::vector<UINT> messages;
    MSG message;
    while (messages.size() < 4 && TakeMessage(message, milliseconds(10000))) {
        EXPECT_EQ(message.hwnd, service.Window());
        EXPECT_EQ(message.wParam, 0u);
        EXPECT_EQ(message.lParam, 0);
        messages.push_back(message.message);
    }
    const std::vector<UINT> expected = {WM_CHANNEL_PACKET, WM_CHANNEL_PACKET, WM_CHANNEL_PACKET, WM_CHANNEL_DISCONNECT};
    EXPECT_EQ(messages, expected);
    // Time-outs post nothing: a full listener wait passes without a message.
    EXPECT_FALSE(TakeMessage(message, milliseconds(kListenerWaitMs + 300)));

    // The three packets wait in order in the channel, one per message.
    for (const char* text : {"one", "two", "three"}) {
        SharePacket* packet = ChannelGetRecvPacket(service.Channel());
        ASSERT_NE(packet, nullptr);
        EXPECT_STREQ(packet->text, text);
        DestroySharePacket(packet);
    }
}

TEST_F(NotifyServiceTest, StopEndsTheListenerAndJoinDestroysTheChannelOnce) {
    NotifyService service;
    ASSERT_TRUE(service.Start());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.Stop());
    EXPECT_FALSE(service.IsStarted());
    EXPECT_EQ(service.JoinListener(), WAIT_OBJECT_0);
    // Closing the channel ends the wait at once, well within one wait period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5 * kListenerWaitMs));
    EXPECT_EQ(service.Channel(), 0u);
    EXPECT_EQ(service.JoinListener(), WAIT_OBJECT_0);
    EXPECT_EQ(service.Channel(), 0u);
    // The number is free again.
    const ChannelHandle again = ChannelCreate(kNotifyChannelNumber);
    EXPECT_NE(again, 0u);
    ChannelDestroy(again);
}

TEST_F(NotifyServiceTest, AnUnlinkedWindowOnlyPassesMessagesOn) {
    NotifyService service;
    ASSERT_TRUE(service.Start());
    ChannelPeer peer;
    ASSERT_TRUE(peer.Send("kept"));
    MSG message;
    ASSERT_TRUE(TakeMessage(message, milliseconds(10000)));
    ASSERT_EQ(message.message, WM_CHANNEL_PACKET);

    SetWindowLongW(service.Window(), GWL_USERDATA, 0);
    EXPECT_EQ(DispatchMessageW(&message), 0);
    EXPECT_EQ(ServiceWindowProc(service.Window(), WM_CHANNEL_DISCONNECT, 0, 0), 0);
    // The packet was not taken.
    SharePacket* packet = ChannelGetRecvPacket(service.Channel());
    ASSERT_NE(packet, nullptr);
    EXPECT_STREQ(packet->text, "kept");
    DestroySharePacket(packet);
    SetWindowLongW(service.Window(), GWL_USERDATA, reinterpret_cast<LONG>(&service));
}

TEST_F(NotifyServiceTest, DestroyingTheWindowAlwaysUnregistersTheClass) {
    NotifyService service;
    const HWND window = service.Window();
    service.DestroyMessageWindow();
    EXPECT_EQ(service.Window(), nullptr);
    EXPECT_FALSE(IsWindow(window));

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ServiceWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kServiceWindowClass;
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    service.DestroyMessageWindow();  // no window now: the class goes all the same
    EXPECT_NE(RegisterClassExW(&windowClass), 0);
    UnregisterClassW(kServiceWindowClass, GetModuleHandleW(nullptr));
}

TEST_F(NotifyServiceTest, TeardownStopsAStartedService) {
    HWND window = nullptr;
    {
        NotifyService service;
        ASSERT_TRUE(service.Start());
        window = service.Window();
        ChannelPeer peer;
        ASSERT_TRUE(peer.Send("left behind"));
    }
    EXPECT_FALSE(IsWindow(window));
    // Messages posted for the destroyed window are never dispatched.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) EXPECT_NE(message.hwnd, window);
    const ChannelHandle again = ChannelCreate(kNotifyChannelNumber);
    EXPECT_NE(again, 0u);
    ChannelDestroy(again);
}

}  // namespace

/*
 * Drives the service's window, listener and channel directly, with the test thread as the owner of
 * the window. Events from a peer wait in the channel, and a posted message without data wakes the
 * window to drain them. The tests take that message off the queue themselves, so they decide
 * whether and when draining happens. The service is a local in each test, so it is gone, and its
 * channel number free, before the private directory is removed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channel_peer.h"
#include "message_pump.h"
#include "scoped_ipc_dir.h"
#include "notify_service.h"
#include "service_window.h"

namespace {

using std::chrono::milliseconds;

// The directory exists before a test body runs, so the service and the peers both find their
// channel through it.
class NotifyServiceTest : public ::testing::Test {
protected:
    ScopedIpcDir ipcDir;
};

// The window finds its service through the pointer in GWLP_USERDATA. The channel is opened by
// Start and not by the constructor, so there is nothing to stop yet and Stop returns false.
TEST_F(NotifyServiceTest, ConstructionMakesTheLinkedWindowOnly) {
    NotifyService service;
    ASSERT_NE(service.Window(), nullptr);
    EXPECT_EQ(GetWindowLongPtrW(service.Window(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&service));
    EXPECT_EQ(service.Channel(), 0u);
    EXPECT_FALSE(service.IsStarted());
    EXPECT_FALSE(service.Stop());
}

// Waits until the channel holds count events received and not yet taken.
bool WaitForQueued(ChannelHandle channel, uint32_t count) {
    ChannelQueueStats stats{};
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (ChannelGetQueueStats(channel, &stats) && stats.queuedPackets < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    // The loop also ends when the stats call fails, so the count is compared again here instead of
    // being taken as reached.
    return stats.queuedPackets >= count;
}

TEST_F(NotifyServiceTest, AnyNumberOfEventsGiveOneWake) {
    NotifyService service;
    ASSERT_TRUE(service.Start());
    // A service that is already started refuses a second Start.
    EXPECT_FALSE(service.Start());
    ChannelPeer peer;
    ASSERT_TRUE(peer.Connected()) << ChannelLastError();
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(peer.Send(text));
    peer.Leave();

    MSG message;
    // TakeMessage removes the wake without dispatching it, so the window procedure does not run
    // and the events stay in the channel.
    ASSERT_TRUE(TakeMessage(message, milliseconds(10000)));
    EXPECT_EQ(message.hwnd, service.Window());
    // Either message serves as the wake. Both parameters are zero because the events themselves
    // are fetched from the channel.
    EXPECT_TRUE(message.message == WM_CHANNEL_PACKET || message.message == WM_CHANNEL_DISCONNECT);
    EXPECT_EQ(message.wParam, 0u);
    EXPECT_EQ(message.lParam, 0);

    // The events wait in the channel in the order received, packets and the
    // departure in one order.
    std::vector<std::string> events;
    // The wake can arrive before all four events have, so the loop polls until it has them or the
    // time is up. After a timeout the comparison below shows which are missing.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (events.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        SharePacket* packet = nullptr;
        DisconnectRecord record;
        const int event = ChannelTakeEvent(service.Channel(), &packet, &record);
        if (event == KESP_EVENT_PACKET) {
            events.emplace_back(packet->text);
            // A taken packet belongs to the caller, and its text has been copied by now.
            DestroySharePacket(packet);
        } else if (event == KESP_EVENT_DISCONNECT) {
            events.emplace_back("disconnect");
        } else {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"one", "two", "three", "disconnect"}));
    // The wake is still outstanding (nothing drained), so no second one came.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(NotifyServiceTest, AWakeDrainsABoundedSliceAndPostsTheNext) {
    NotifyService service;
    ASSERT_TRUE(service.Start());
    ChannelPeer peer;
    // Two full slices and 88 more cannot be drained in two wakes, whatever the slice size, hence
    // the minimum of three at the end.
    constexpr uint32_t kPackets = 2 * kDrainSliceEvents + 88;
    for (uint32_t i = 0; i < kPackets; ++i) ASSERT_TRUE(peer.Send("not a notification"));
    // All packets must be queued before the first dispatch; later arrivals would raise the count
    // and spoil the comparison with left.
    ASSERT_TRUE(WaitForQueued(service.Channel(), kPackets));

    // Holds the queue length before each wake. With a slice of S events it starts at 2S + 88, and
    // at least S + 88 must remain after the first wake.
    uint32_t left = kPackets;
    int wakes = 0;
    MSG message;
    while (left > 0 && TakeMessage(message, milliseconds(10000))) {
        ASSERT_TRUE(message.message == WM_CHANNEL_PACKET || message.message == WM_CHANNEL_DISCONNECT);
        ++wakes;
        DispatchMessageW(&message);
        // The check adds the slice to what remains instead of subtracting it from left, because
        // the unsigned difference would wrap once less than a slice is left.
        ChannelQueueStats stats{};
        ASSERT_TRUE(ChannelGetQueueStats(service.Channel(), &stats));
        // One wake takes at most one slice and leaves a wake for the rest.
        EXPECT_GE(stats.queuedPackets + kDrainSliceEvents, left);
        left = stats.queuedPackets;
    }
    EXPECT_EQ(left, 0u);
    EXPECT_GE(wakes, 3);
}

TEST_F(NotifyServiceTest, StopEndsTheListenerAndJoinDestroysTheChannelOnce) {
    NotifyService service;
    ASSERT_TRUE(service.Start());
    // The clock starts before Stop, so the limit covers both the stop and the join.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.Stop());
    EXPECT_FALSE(service.IsStarted());
    EXPECT_EQ(service.JoinListener(), WAIT_OBJECT_0);
    // Closing the channel ends the wait at once, well within one wait period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5 * kListenerWaitMs));
    EXPECT_EQ(service.Channel(), 0u);
    // A second join finds the listener ended and the channel already destroyed, and must report
    // the same result without destroying anything again.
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

    // Without the pointer the window procedure has no service to drain into, so it must return 0
    // and leave the queue alone.
    SetWindowLongPtrW(service.Window(), GWLP_USERDATA, 0);
    EXPECT_EQ(DispatchMessageW(&message), 0);
    // Calling the procedure directly covers the disconnect message without a peer having to leave.
    EXPECT_EQ(ServiceWindowProc(service.Window(), WM_CHANNEL_DISCONNECT, 0, 0), 0);
    // The packet was not taken.
    SharePacket* packet = ChannelGetRecvPacket(service.Channel());
    ASSERT_NE(packet, nullptr);
    EXPECT_STREQ(packet->text, "kept");
    DestroySharePacket(packet);
    // The link is restored before the service is destroyed at the end of the scope.
    SetWindowLongPtrW(service.Window(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&service));
}

TEST_F(NotifyServiceTest, DestroyingTheWindowAlwaysUnregistersTheClass) {
    NotifyService service;
    // Window() becomes null once the window is destroyed, so the handle is kept for the IsWindow
    // check.
    const HWND window = service.Window();
    service.DestroyMessageWindow();
    EXPECT_EQ(service.Window(), nullptr);
    EXPECT_FALSE(IsWindow(window));

    // Registering a class name fails while the same module still has it registered, so a
    // successful registration here proves that the service's class is gone.
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ServiceWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kServiceWindowClass;
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    service.DestroyMessageWindow();  // no window now: the class goes all the same
    EXPECT_NE(RegisterClassExW(&windowClass), 0);
    // Removes the test's own registration, the second one made above.
    UnregisterClassW(kServiceWindowClass, GetModuleHandleW(nullptr));
}

TEST_F(NotifyServiceTest, TeardownStopsAStartedService) {
    // Declared outside the inner scope so that the handle can still be checked after the service
    // is gone.
    HWND window = nullptr;
    {
        NotifyService service;
        ASSERT_TRUE(service.Start());
        window = service.Window();
        // The peer is destroyed before the service, so the teardown meets an undrained packet and
        // possibly a departure as well.
        ChannelPeer peer;
        ASSERT_TRUE(peer.Send("left behind"));
    }
    EXPECT_FALSE(IsWindow(window));
    // Messages posted for the destroyed window are never dispatched.
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) EXPECT_NE(message.hwnd, window);
    // Creating the channel again succeeds only if the destructor has also released the number.
    const ChannelHandle again = ChannelCreate(kNotifyChannelNumber);
    EXPECT_NE(again, 0u);
    ChannelDestroy(again);
}

}  // namespace

// Another thread's view of a window thread: who owns a window, and that
// thread's message descriptor.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "veska/platform_ext.h"
#include "veska/win32.h"

namespace {

// Checks what a second thread can learn about a window owned by the test's thread: the owner's
// thread and process ids, and the descriptor that signals its queue. The second thread stores its
// findings in the test's locals and posts one message. The test reads them after the join, so they
// need no lock.
LRESULT CALLBACK PlainProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout asks for the present state without blocking; 0 (nothing ready) and -1
    // (failure) both read as false.
    return poll(&p, 1, 0) == 1;
}

TEST(WindowThreadTest, OwnerAndDescriptorAreKnownFromAnotherThread) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PlainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"window-thread-test";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    const HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    const DWORD self = GetCurrentThreadId();

    // Each starts at a value that its check rejects, for example 1 where 0 is expected, so a
    // result that was never stored cannot pass.
    DWORD owner = 0, process = 0, ownerOfNothing = 1;
    int fdOfOwner = -1, fdOfStranger = 0;
    std::thread other([&] {
        owner = GetWindowThreadProcessId(window, &process);
        ownerOfNothing = GetWindowThreadProcessId(nullptr, nullptr);
        fdOfOwner = VeskaThreadMessageFdOf(self);
        fdOfStranger = VeskaThreadMessageFdOf(0xFFFFFFF0u);
        PostMessageW(window, WM_NULL, 0, 0);
    });
    other.join();

    EXPECT_EQ(owner, self);
    EXPECT_EQ(process, static_cast<DWORD>(getpid()));
    EXPECT_EQ(ownerOfNothing, 0u);
    EXPECT_EQ(fdOfStranger, -1);
    // The descriptor made for this thread from the other one is this thread's own.
    ASSERT_GE(fdOfOwner, 0);
    EXPECT_EQ(VeskaThreadMessageFd(), fdOfOwner);
    EXPECT_TRUE(Readable(fdOfOwner));
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    // Taking out the one queued message must make the descriptor unreadable again.
    EXPECT_FALSE(Readable(fdOfOwner));

    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), 0u);
    EXPECT_TRUE(UnregisterClassW(wc.lpszClassName, wc.hInstance));
}

}  // namespace

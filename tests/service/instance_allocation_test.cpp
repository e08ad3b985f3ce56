// NotifyService::Instance when allocating the service fails: the failure
// reaches the caller and a later call creates the service. This program
// replaces the global operator new so that the next allocation of the
// service's size fails (other allocations on the way, which differ between
// runtimes, go through).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "scoped_ipc_dir.h"
#include "service/notify_service.h"

namespace {
std::size_t g_failAllocationOfSize = 0;  // 0: none fails
}  // namespace

void* operator new(std::size_t size) {
    if (g_failAllocationOfSize != 0 && size == g_failAllocationOfSize) {
        g_failAllocationOfSize = 0;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

TEST(NotifyServiceInstance, AFailedAllocationLeavesTheNextCallToCreateTheService) {
    ScopedIpcDir ipcDir;
    g_failAllocationOfSize = sizeof(NotifyService);
    EXPECT_THROW(NotifyService::Instance(), std::bad_alloc);
    ASSERT_EQ(g_failAllocationOfSize, 0u);
    NotifyService& service = NotifyService::Instance();
    EXPECT_NE(service.Window(), nullptr);
    EXPECT_EQ(&NotifyService::Instance(), &service);
    NotifyService::TearDown();
}

}  // namespace

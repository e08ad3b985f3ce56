// NotifyService::Instance when allocating the service fails: the failure
// reaches the caller and a later call creates the service. This program
// replaces the global operator new so that one chosen allocation fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "scoped_ipc_dir.h"
#include "service/notify_service.h"

namespace {
bool g_failNextAllocation = false;
}  // namespace

void* operator new(std::size_t size) {
    if (g_failNextAllocation) {
        g_failNextAllocation = false;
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
    g_failNextAllocation = true;  // the first allocation of Instance is the service
    EXPECT_THROW(NotifyService::Instance(), std::bad_alloc);
    ASSERT_FALSE(g_failNextAllocation);
    NotifyService& service = NotifyService::Instance();
    EXPECT_NE(service.Window(), nullptr);
    EXPECT_EQ(&NotifyService::Instance(), &service);
    NotifyService::TearDown();
}

}  // namespace

// NotifyService::Instance when allocating the service fails: the failure
// reaches the caller and a later call creates the service. This program
// replaces the global operator new so that the next allocation of the
// service's size fails (other allocations on the way, which differ between
// runtimes, go through).
#include <gtest/gtest.h>

#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <new>

#include "scoped_ipc_dir.h"
#include "notify_service.h"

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

// The service is over-aligned (a flag on a cache line of its own), so it
// comes through the aligned form.
namespace {
void* AlignedBlock(std::size_t size, std::size_t alignment) {
#ifdef _WIN32
    return _aligned_malloc(size, alignment);
#else
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
#endif
}
void FreeAlignedBlock(void* block) {
#ifdef _WIN32
    _aligned_free(block);
#else
    std::free(block);
#endif
}
}  // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
    if (g_failAllocationOfSize != 0 && size == g_failAllocationOfSize) {
        g_failAllocationOfSize = 0;
        throw std::bad_alloc();
    }
    if (void* block = AlignedBlock(size == 0 ? 1 : size, static_cast<std::size_t>(alignment))) return block;
    throw std::bad_alloc();
}
void operator delete(void* block, std::align_val_t) noexcept { FreeAlignedBlock(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { FreeAlignedBlock(block); }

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

// CallLuaHandler when the module's own allocation fails. This test program
// replaces the global operator new so that one chosen allocation fails;
// nothing else in it allocates differently.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

#include "call_lua_handler.h"
#include "lua_fixture.h"
#include "value.h"

namespace {

std::atomic<bool> g_failNextNew{false};

}  // namespace

// The replacement pair allocates with malloc and frees with free; the
// compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (g_failNextNew.exchange(false)) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

class CallLuaHandlerAllocationTest : public LuaFixture {
protected:
    int RegistrySize() {
        int count = 0;
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
            ++count;
            lua_pop(L, 1);
        }
        return count;
    }
};

TEST_F(CallLuaHandlerAllocationTest, AFailedReferenceRecordTakesNoRegistryReference) {
    Run("calls = 0 VeskaService.H = function() calls = calls + 1 end");
    ASSERT_TRUE(CallLuaHandler("H", Value()));
    const int before = RegistrySize();
    const int top = lua_gettop(L);
    for (int i = 0; i < 3; ++i) {
        g_failNextNew = true;
        EXPECT_THROW(CallLuaHandler("H", Value()), std::bad_alloc);
        g_failNextNew = false;
    }
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(RegistrySize(), before);
    EXPECT_EQ(Eval("calls"), "1");
    EXPECT_TRUE(CallLuaHandler("H", Value()));
    EXPECT_EQ(RegistrySize(), before);
}

}  // namespace

#include "lua_function_ref.h"

#include <lua.hpp>

#include "stored_lua_state.h"

LuaFunctionRef::LuaFunctionRef() : record_(new LuaRefRecord()) {}

LuaFunctionRef::LuaFunctionRef(const LuaFunctionRef& other) : record_(other.record_) {
    if (record_ != nullptr) ++record_->count;
}

LuaFunctionRef& LuaFunctionRef::operator=(const LuaFunctionRef& other) {
    // Releasing first would make a self-assignment lose its record.
    if (record_ != other.record_) {
        Release();
        record_ = other.record_;
        if (record_ != nullptr) ++record_->count;
    }
    return *this;
}

LuaFunctionRef::~LuaFunctionRef() { Release(); }

void LuaFunctionRef::Release() {
    if (record_ == nullptr) return;
    LuaRefRecord* record = record_;
    record_ = nullptr;
    if (--record->count != 0) return;
    // The record goes before the reference is given back: that may raise a
    // Lua memory error, which must leave nothing of this handle behind.
    LuaRefRecord last = *record;
    delete record;
    Unreference(last);
}

void LuaFunctionRef::Reset(int ref) {
    lua_State* state = StoredLuaState();
    if (state == nullptr || record_ == nullptr) return;
    // Must come before state is replaced: the old reference belongs to the registry of the old
    // state.
    Unreference(*record_);
    record_->state = state;
    record_->ref = ref;
}

bool LuaFunctionRef::Push() const {
    if (IsEmpty()) return false;
    lua_rawgeti(record_->state, LUA_REGISTRYINDEX, static_cast<lua_Integer>(record_->ref));
    return true;
}

bool LuaFunctionRef::IsEmpty() const {
    return record_ == nullptr || record_->state == nullptr || record_->ref == LUA_REFNIL;
}

lua_State* LuaFunctionRef::State() const { return record_ != nullptr ? record_->state : nullptr; }

void LuaFunctionRef::Unreference(LuaRefRecord& record) {
    if (record.state != nullptr && record.ref != LUA_REFNIL) {
        luaL_unref(record.state, LUA_REGISTRYINDEX, record.ref);
    }
    record.ref = LUA_REFNIL;
}

// Counted handles on a registry reference to a Lua function.
#pragma once

struct lua_State;

// Shared record behind every LuaFunctionRef; (null, -1, 1) when fresh.
struct LuaRefRecord {
    lua_State* state = nullptr;
    int ref = -1;
    int count = 1;
};

class LuaFunctionRef {
public:
    LuaFunctionRef();
    LuaFunctionRef(const LuaFunctionRef& other);
    LuaFunctionRef& operator=(const LuaFunctionRef& other);
    ~LuaFunctionRef();

    // Drops this handle's share; the last one gives the reference back.
    // Giving it back may raise a Lua memory error (the registry's free list
    // may grow): the handle is empty by then and its record freed.
    void Release();
    // With a stored Lua state: gives back the previous reference and takes
    // ref in the stored state. Without one: changes nothing.
    void Reset(int ref);
    // Pushes the referenced function; false (nothing pushed) when empty.
    bool Push() const;

    bool IsEmpty() const;
    lua_State* State() const;
    const LuaRefRecord* Record() const { return record_; }

private:
    static void Unreference(LuaRefRecord& record);

    LuaRefRecord* record_;
};

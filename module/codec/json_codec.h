// JSON reading and writing of Values through json-c.
#pragma once

#include <cstdint>
#include <string>

#include "value.h"

struct json_object;

class JsonCodec {
public:
    static JsonCodec& Instance();

    // Text form: reads up to the first NUL. Buffer form: length bytes, or up
    // to the NUL when length is -1. Text json-c cannot read gives Null.
    Value Decode(const std::string& text) const;
    Value Decode(const char* data, int32_t length) const;

    // Null, and a Value nested deeper than 256 levels, give ""; every other
    // Value gives a document.
    std::string Encode(const Value& value) const;

private:
    Value Parse(const char* data, int32_t length) const;
    // Builds the Value of node into out, which must be Null.
    void ToValue(json_object* node, Value& out) const;
    json_object* ToJson(const Value& value) const;
};

// JSON reading and writing of Values: one pass through RapidJSON to read
// (json_reader.cpp), json-c to write.
#pragma once

#include <cstdint>
#include <string>

#include "decode_status.h"
#include "value.h"

struct json_object;

class JsonCodec {
public:
    static JsonCodec& Instance();

    // Text form: reads up to the first NUL. Buffer form: length bytes, or up
    // to the NUL when length is -1. Text json-c cannot read gives Null, and
    // status (when given) says why: NotDocument, TooDeep (nesting past
    // json-c's default of 32) or OutOfMemory; Ok for every document read.
    // Never throws: memory running out is reported as OutOfMemory.
    Value Decode(const std::string& text, DecodeStatus* status = nullptr) const;
    Value Decode(const char* data, int32_t length, DecodeStatus* status = nullptr) const;

    // Null, and a Value nested deeper than 256 levels, give ""; every other
    // Value gives a document.
    std::string Encode(const Value& value) const;

private:
    DecodeStatus Parse(const char* data, int32_t length, Value& out) const;
    json_object* ToJson(const Value& value) const;
};

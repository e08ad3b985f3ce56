// What a document reader made of its text, given beside the Value it read.
#pragma once

#include <cstdint>

enum class DecodeStatus : int32_t {
    Ok = 0,       // a document was read (its Value may still be Null: "null", {})
    NotDocument,  // not a document of the format: empty, malformed or cut short
    TooDeep,      // nested deeper than the reader's bound
    OutOfMemory,  // memory ran out while reading; the Value is Null
};

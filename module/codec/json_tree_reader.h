// Today's JSON reader through json-c's object tree: the reference that the
// one-pass reader is held to, and where it sends the texts it leaves to
// json-c (see json_reader.cpp). Any thread; out must be Null.
#pragma once

#include <cstdint>

#include "decode_status.h"
#include "value.h"

// Reads length bytes at data (up to the first NUL when length is -1) with
// json-c's default tokener (not strict, nesting limit 32, the first complete
// value wins) into out. Never throws.
DecodeStatus ReadJsonTree(const char* data, int32_t length, Value& out);

// The Value entry points to document text: a Value read from or written to
// XML or JSON through the codec facade. Window thread only, like every Value.
#pragma once

#include <cstdint>
#include <string>

#include "decode_status.h"
#include "value.h"

// Document formats of the codec facade. Any other id is accepted and selects
// no codec (decoding gives Null, encoding gives "").
enum class DocumentFormat : int32_t {
    Xml = 0,
    Json = 1,
};

// Replaces value with the document read from text, up to its first NUL.
// Text the codec cannot read leaves value Null, and the status says why
// (Ok for every document read, NotDocument for an unknown format). Never
// throws: memory running out while reading gives Null and OutOfMemory.
DecodeStatus FromString(Value& value, const std::string& text, DocumentFormat format);
// The same from length bytes at data, or up to the first NUL when length is
// -1; a null data or another negative length gives Null (NotDocument).
DecodeStatus FromBuffer(Value& value, const void* data, int32_t length, DocumentFormat format);
// The document text of value; "" when the codec cannot write it.
std::string ToString(const Value& value, DocumentFormat format);

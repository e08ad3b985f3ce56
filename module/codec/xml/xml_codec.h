// XML codec: reads XML text into a Value and writes a Value as XML text,
// through the kespXML tag library, which does all XML syntax.
#pragma once

#include <cstdint>
#include <string>

#include "decode_status.h"
#include "kespXML.h"
#include "value.h"

class XmlCodec {
public:
    // Deepest tag nesting read or written; the root tag is level 1. The same
    // bound as the tag library's, so every tree it hands over fits.
    static constexpr int kMaxDepth = KESP_XML_MAX_DEPTH;

    static XmlCodec& Instance();

    // The document from text up to its first NUL byte; Null when no
    // document can be read. status (when given) says why: the tag library
    // reports every refusal alike, so that is NotDocument (a malformed or
    // too deep document, or the library short of memory), or OutOfMemory
    // when building the Value ran out. Never throws.
    Value Decode(const std::string& text, DecodeStatus* status = nullptr) const;
    // The document from length bytes at data, both passed to the library
    // unchanged; Null when no document can be read, status as above.
    Value Decode(const char* data, int32_t length, DecodeStatus* status = nullptr) const;
    // The document for a Value shaped as the reader's results are (an Array
    // with one keyed member and no indexed element); "" for anything else,
    // for keys that cannot be tag names and for trees deeper than kMaxDepth.
    std::string Encode(const Value& value) const;

    // True, with the value in out, when the whole text reads as a 32-bit
    // integer: optional white space, one optional sign, decimal or 0x/0X
    // hexadecimal digits (possibly none, reading as 0) of magnitude at most
    // 2147483647, optional white space.
    static bool ParseInteger(const char* text, int32_t& out);

private:
    // Builds the result from a root taken over from the library (may be
    // null) and releases the root.
    Value ReadDocument(XMLTagHandle root, DecodeStatus* status) const;
    Value ToValue(XMLTagHandle tag, int depth) const;
    void ToTag(const Value& value, XMLTagHandle tag, int depth) const;
};

// The one place where a Value meets document text: picks a codec by format.
#pragma once

#include <cstdint>
#include <string>

#include "value_documents.h"

class ValueSerializer {
public:
    static ValueSerializer& Instance();

    // status (when given) receives the codec's verdict; NotDocument for a
    // format with no codec.
    Value Decode(const std::string& text, DocumentFormat format, DecodeStatus* status = nullptr) const;
    Value Decode(const char* data, int32_t length, DocumentFormat format, DecodeStatus* status = nullptr) const;
    std::string Encode(const Value& value, DocumentFormat format) const;
};

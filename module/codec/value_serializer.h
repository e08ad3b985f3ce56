// The one place where a Value meets document text: picks a codec by format.
#pragma once

#include <cstdint>
#include <string>

#include "value_documents.h"

class ValueSerializer {
public:
    static ValueSerializer& Instance();

    Value Decode(const std::string& text, DocumentFormat format) const;
    Value Decode(const char* data, int32_t length, DocumentFormat format) const;
    std::string Encode(const Value& value, DocumentFormat format) const;
};

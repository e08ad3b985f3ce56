#include "value_documents.h"

#include "value_serializer.h"

void FromString(Value& value, const std::string& text, DocumentFormat format) {
    value = ValueSerializer::Instance().Decode(text, format);
}

void FromBuffer(Value& value, const void* data, int32_t length, DocumentFormat format) {
    value = ValueSerializer::Instance().Decode(static_cast<const char*>(data), length, format);
}

std::string ToString(const Value& value, DocumentFormat format) {
    return ValueSerializer::Instance().Encode(value, format);
}

// The Value entry points to document text, handed to the codec facade.
#include "value_serializer.h"

void Value::FromString(std::string text, DocumentFormat format) {
    *this = ValueSerializer::Instance().Decode(text, format);
}

void Value::FromBuffer(const void* data, int32_t length, DocumentFormat format) {
    *this = ValueSerializer::Instance().Decode(static_cast<const char*>(data), length, format);
}

std::string Value::ToString(DocumentFormat format) const {
    return ValueSerializer::Instance().Encode(*this, format);
}

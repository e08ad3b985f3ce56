/*
 * Thin wrappers over the shared ValueSerializer that turn its returned Value and status pointer
 * into an out parameter and a returned status.
 */
#include "value_documents.h"

#include "value_serializer.h"

DecodeStatus FromString(Value& value, const std::string& text, DocumentFormat format) {
    DecodeStatus status = DecodeStatus::NotDocument;
    value = ValueSerializer::Instance().Decode(text, format, &status);
    return status;
}

DecodeStatus FromBuffer(Value& value, const void* data, int32_t length, DocumentFormat format) {
    DecodeStatus status = DecodeStatus::NotDocument;
    // Null data and negative lengths pass through unchanged; the chosen codec has to handle them.
    value = ValueSerializer::Instance().Decode(static_cast<const char*>(data), length, format, &status);
    return status;
}

std::string ToString(const Value& value, DocumentFormat format) {
    return ValueSerializer::Instance().Encode(value, format);
}

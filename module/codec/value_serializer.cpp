#include "value_serializer.h"

#include "json_codec.h"
#include "xml_codec.h"

ValueSerializer& ValueSerializer::Instance() {
    static ValueSerializer instance;
    return instance;
}

// Each codec is reached only inside its own branch, so it comes into being
// the first time its format is used. Other format ids select no codec.
Value ValueSerializer::Decode(const std::string& text, DocumentFormat format, DecodeStatus* status) const {
    switch (format) {
    case DocumentFormat::Xml: return XmlCodec::Instance().Decode(text, status);
    case DocumentFormat::Json: return JsonCodec::Instance().Decode(text, status);
    }
    if (status != nullptr) *status = DecodeStatus::NotDocument;
    return Value();
}

Value ValueSerializer::Decode(const char* data, int32_t length, DocumentFormat format, DecodeStatus* status) const {
    switch (format) {
    case DocumentFormat::Xml: return XmlCodec::Instance().Decode(data, length, status);
    case DocumentFormat::Json: return JsonCodec::Instance().Decode(data, length, status);
    }
    if (status != nullptr) *status = DecodeStatus::NotDocument;
    return Value();
}

std::string ValueSerializer::Encode(const Value& value, DocumentFormat format) const {
    switch (format) {
    case DocumentFormat::Xml: return XmlCodec::Instance().Encode(value);
    case DocumentFormat::Json: return JsonCodec::Instance().Encode(value);
    }
    return std::string();
}

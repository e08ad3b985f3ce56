// The one-pass JSON reader against the json-c tree reader it replaced: on
// every input both give the same verdict and the same Value, in buffer form
// (the bytes as given) and in text form (up to the first NUL), the one-pass
// reader inside a decode arena as the notification dispatch runs it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decode_arena.h"
#include "json_tree_reader.h"
#include "value_documents.h"
#include "value_text.h"

namespace {

std::string Outcome(DecodeStatus status, const Value& value) {
    return std::to_string(static_cast<int>(status)) + " " + ValueText(value);
}

void Compare(const char* data, int32_t length, const char* form) {
    Value reference;
    const DecodeStatus referenceStatus = ReadJsonTree(data, length, reference);
    Value read;
    DecodeStatus status;
    {
        DecodeArena* arena = DecodeArena::Create(static_cast<size_t>(length < 0 ? 0 : length) * 4);
        ScopedDecodeArena scope(arena);
        status = FromBuffer(read, data, length, DocumentFormat::Json);
        arena->Release();
    }
    const std::string expected = Outcome(referenceStatus, reference);
    const std::string got = Outcome(status, read);
    if (got != expected) {
        std::fprintf(stderr, "JSON readers differ (%s form):\njson-c   %s\none pass %s\n", form, expected.c_str(),
                     got.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    Compare(bytes, static_cast<int32_t>(size), "buffer");
    const std::string text(bytes, size);
    Compare(text.c_str(), -1, "text");
    return 0;
}

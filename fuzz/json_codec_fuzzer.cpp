// The JSON codec on arbitrary bytes. Reading maps JSON onto Values with some
// loss (empty containers become Null, integral numbers are written as
// integers...), so the first write settles the text; from then on reading
// and writing must change nothing: the text written from what was read back
// reads as the same Value and writes as the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "value_documents.h"
#include "value_text.h"

namespace {

// Written text is read in text form, up to its NUL: a top-level number or
// literal is complete only there (json-c waits for what follows it).
Value Read(const std::string& text) {
    Value value;
    FromString(value, text, DocumentFormat::Json);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Value first;
    FromBuffer(first, data, static_cast<int32_t>(size), DocumentFormat::Json);
    const std::string written = ToString(first, DocumentFormat::Json);
    const Value second = Read(written);
    const std::string rewritten = ToString(second, DocumentFormat::Json);
    const Value third = Read(rewritten);
    if (rewritten != written || ValueText(third) != ValueText(second)) {
        std::fprintf(stderr, "JSON codec not settled:\nwritten   %s\nrewritten %s\n", written.c_str(),
                     rewritten.c_str());
        std::abort();
    }
    return 0;
}

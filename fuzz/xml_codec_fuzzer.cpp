// The XML side on arbitrary bytes: the tag library's parse and render, and
// the XML codec's read and write. Rendering drops what a second parse cannot
// see again (white space beside sub-tags, mixed content order), so a text
// may change on its first trip or two through parse and render; it must
// then settle: whatever was rendered parses again, and two rounds later the
// text stays the same. The codec gets the same property on Values.
#include <kespXML.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "value_documents.h"
#include "value_text.h"

namespace {

// Parses text and renders it again; false when it does not parse or render.
bool ParseAndRender(const std::string& text, std::string* rendered) {
    XMLTagHandle root = kespXMLFromString(text.c_str());
    if (root == nullptr) return false;
    const char* out = kespXMLToString(root);
    if (out != nullptr) *rendered = out;
    kespDeleteXMLTag(root);
    return out != nullptr;
}

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\nA: %s\nB: %s\n", what, a.c_str(), b.c_str());
    std::abort();
}

void CheckTagLibrary(const std::string& input) {
    std::string rounds[4];
    if (!ParseAndRender(input, &rounds[0])) return;
    for (int i = 1; i < 4; ++i) {
        if (!ParseAndRender(rounds[i - 1], &rounds[i])) Fail("rendered text does not parse", rounds[i - 1], "");
    }
    if (rounds[3] != rounds[2]) Fail("render of parse does not settle", rounds[2], rounds[3]);
}

std::string WriteRead(const std::string& text, Value* read) {
    FromString(*read, text, DocumentFormat::Xml);
    return ToString(*read, DocumentFormat::Xml);
}

void CheckCodec(const std::string& input) {
    Value value;
    std::string rounds[4];
    rounds[0] = WriteRead(input, &value);
    std::string previousValue;
    for (int i = 1; i < 4; ++i) {
        if (rounds[i - 1].empty()) return;
        rounds[i] = WriteRead(rounds[i - 1], &value);
        if (rounds[i].empty()) Fail("written XML does not read back", rounds[i - 1], ValueText(value));
        if (i == 3 && ValueText(value) != previousValue) Fail("read of written XML does not settle", rounds[2], rounds[3]);
        previousValue = ValueText(value);
    }
    if (rounds[3] != rounds[2]) Fail("write of read does not settle", rounds[2], rounds[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckTagLibrary(input);
    CheckCodec(input);
    return 0;
}

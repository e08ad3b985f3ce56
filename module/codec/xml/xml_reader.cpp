// XML text to Value: walks the tag library's tree by fixed rules.
#include <memory>
#include <new>
#include <utility>

#include "xml_codec.h"

namespace {

struct TagRelease {
    void operator()(kespXMLTag* tag) const noexcept { kespDeleteXMLTag(tag); }
};
using OwnedTag = std::unique_ptr<kespXMLTag, TagRelease>;

// A second occurrence of a name: the member becomes a list (unless it
// already is one) and the new value goes last.
void AppendOccurrence(Value& member, Value&& occurrence) {
    if (!(member.IsArray() && member.Size() > 0)) {
        Value first = std::move(member);  // leaves member Null
        member.Element(0) = std::move(first);
    }
    member.Element(static_cast<uint32_t>(member.Size())) = std::move(occurrence);
}

}  // namespace

Value XmlCodec::Decode(const std::string& text, DecodeStatus* status) const {
    return ReadDocument(kespXMLFromString(text.c_str()), status);
}

Value XmlCodec::Decode(const char* data, int32_t length, DecodeStatus* status) const {
    XMLParserHandle parser = kespCreateXMLParser();
    kespParserXMLBuffer(parser, data, length, 1);        // 1: the whole document
    XMLTagHandle root = kespGetParserXML(parser, 1);     // 1: the root becomes ours
    kespDeleteXMLParser(parser);
    return ReadDocument(root, status);
}

Value XmlCodec::ReadDocument(XMLTagHandle root_handle, DecodeStatus* status) const {
    // Owned from here on, so the tree is released even when building the
    // Value runs out of memory.
    OwnedTag root(root_handle);
    DecodeStatus outcome = root ? DecodeStatus::Ok : DecodeStatus::NotDocument;
    Value result;
    if (root) {
        try {
            const char* name = kespGetXMLTagName(root.get());
            Value content = ToValue(root.get(), 1);
            result.Member(name != nullptr ? name : "") = std::move(content);
        } catch (const std::bad_alloc&) {
            result.Clear();
            outcome = DecodeStatus::OutOfMemory;
        }
    }
    if (status != nullptr) *status = outcome;
    return result;
}

Value XmlCodec::ToValue(XMLTagHandle tag, int depth) const {
    // The library hands over no tree deeper than kMaxDepth; this keeps the
    // recursion bounded whatever it hands over.
    if (tag == nullptr || depth > kMaxDepth) return Value();
    const int32_t attributes = kespGetXMLTagAttrCount(tag);
    const int32_t sub_tags = kespGetXMLTagSubTagCount(tag);

    if (attributes <= 0 && sub_tags <= 0) {
        const char* text = kespGetXMLTagValue(tag);
        if (text == nullptr || *text == '\0') return Value();
        int32_t number;
        if (ParseInteger(text, number)) return Value(number);
        return Value(text);
    }

    // Attributes and sub-tags share one name space; a member holding Null
    // counts as absent. A name or handle the library does not give is
    // skipped, a missing attribute value reads as empty.
    Value node;
    for (int32_t i = 0; i < attributes; ++i) {
        const char* name = kespGetXMLTagAttrName(tag, i);
        if (name == nullptr) continue;
        const char* text = kespGetXMLTagAttrValue(tag, i);
        if (text == nullptr) text = "";
        Value& member = node.Member(name);
        if (member.IsNull()) {
            int32_t number;
            if (ParseInteger(text, number)) {
                member = Value(number);
            } else {
                member = Value(text);
            }
        } else {
            AppendOccurrence(member, Value(text));  // repeats stay Strings
        }
    }
    for (int32_t j = 0; j < sub_tags; ++j) {
        XMLTagHandle sub = kespGetXMLTagSubTag(tag, j, 0);  // 0: borrowed
        if (sub == nullptr) continue;
        const char* name = kespGetXMLTagName(sub);
        if (name == nullptr) continue;
        Value child = ToValue(sub, depth + 1);
        Value& member = node.Member(name);
        if (member.IsNull()) {
            member = std::move(child);
        } else {
            AppendOccurrence(member, std::move(child));
        }
    }
    return node;
}

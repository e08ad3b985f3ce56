// kespXML: the tag tree is the library's own (names, attributes, text and
// owned sub-tags); pugixml does all XML parsing and rendering. Every walk
// over a tree (conversion, rendering, release, the ancestry check) uses an
// explicit stack or parent links, so no depth of nesting can exhaust the
// call stack.
#include "kespXML.h"

#include <pugixml.hpp>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

struct kespXMLTag {
    std::string name;
    std::string text;
    bool has_text = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<kespXMLTag*> children;  // owned
    kespXMLTag* parent = nullptr;
    std::string rendered;  // text of the last kespXMLToString on this tag
};

struct kespXMLParser {
    std::string input;            // bytes collected for the next document
    kespXMLTag* root = nullptr;   // owned until detached
};

namespace {

using Tag = kespXMLTag;

// Options: decode entities and character references, keep CDATA, normalise
// attribute white space as XML requires, keep a text made of white space
// only when it is the tag's only content. Line ends in texts are kept as
// written: rendering writes a carriage return raw, so normalising it on
// reading would change the text. The DOCTYPE is parsed as a node only so
// that it can be refused; fragment mode makes stray top-level text visible
// so that it can be refused too.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                   pugi::parse_ws_pcdata_single | pugi::parse_doctype | pugi::parse_fragment;

// Frees a tree without allocating: descend into the last sub-tag, unlinking
// it from its parent, and climb back through the parent link once a tag has
// no sub-tags left.
void DeleteTree(Tag* root) noexcept {
    Tag* current = root;
    while (current != nullptr) {
        if (!current->children.empty()) {
            Tag* child = current->children.back();
            current->children.pop_back();
            current = child;
            continue;
        }
        Tag* up = current == root ? nullptr : current->parent;
        delete current;
        current = up;
    }
}

// The XML Name production restricted to what the parser reads back: a
// letter, "_" or ":" first, then also digits, "-" and "."; bytes of 0x80
// and above pass (multi-byte UTF-8 characters).
bool IsXmlName(const std::string& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        bool inner = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!start && !(i > 0 && inner)) return false;
    }
    return true;
}

// Builds the library's tree from the one element of a parsed document.
// Returns null when the document is nested too deeply.
Tag* ConvertDocument(const pugi::xml_document& doc) {
    pugi::xml_node element;
    for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
        switch (node.type()) {
        case pugi::node_element:
            if (element) return nullptr;  // a second root
            element = node;
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
        case pugi::node_doctype:
            return nullptr;  // text beside the root, or a DTD
        default:
            break;
        }
    }
    if (!element) return nullptr;

    struct Frame {
        pugi::xml_node source;
        Tag* target;
        int depth;
    };
    Tag* root = new Tag;
    try {
        root->name = element.name();
        std::vector<Frame> stack;
        stack.push_back({element, root, 1});
        while (!stack.empty()) {
            Frame frame = stack.back();
            stack.pop_back();
            for (pugi::xml_attribute a = frame.source.first_attribute(); a; a = a.next_attribute()) {
                frame.target->attributes.emplace_back(a.name(), a.value());
            }
            for (pugi::xml_node child = frame.source.first_child(); child; child = child.next_sibling()) {
                switch (child.type()) {
                case pugi::node_element: {
                    if (frame.depth >= KESP_XML_MAX_DEPTH) {
                        DeleteTree(root);
                        return nullptr;
                    }
                    auto sub = std::make_unique<Tag>();
                    sub->parent = frame.target;
                    sub->name = child.name();
                    frame.target->children.push_back(sub.get());
                    Tag* added = sub.release();
                    stack.push_back({child, added, frame.depth + 1});
                    break;
                }
                case pugi::node_pcdata:
                case pugi::node_cdata:
                    frame.target->text += child.value();
                    frame.target->has_text = true;
                    break;
                default:
                    break;
                }
            }
        }
    } catch (...) {
        DeleteTree(root);
        throw;
    }
    return root;
}

// Parses size bytes at data (a NUL byte ends them early). Null on any
// failure, lack of memory included.
Tag* ParseDocument(const char* data, size_t size) {
    if (data == nullptr) return nullptr;
    if (const void* nul = std::memchr(data, 0, size)) {
        size = static_cast<size_t>(static_cast<const char*>(nul) - data);
    }
    if (size == 0) return nullptr;
    try {
        pugi::xml_document doc;
        pugi::xml_parse_result result = doc.load_buffer(data, size, kParseOptions, pugi::encoding_utf8);
        if (!result) return nullptr;
        return ConvertDocument(doc);
    } catch (...) {
        return nullptr;
    }
}

struct StringWriter final : pugi::xml_writer {
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }
    std::string& out_;
};

// Renders tag and its subtree into tag->rendered. False when a name is not
// an XML name.
bool Render(Tag* top) {
    pugi::xml_document doc;
    struct Frame {
        const Tag* source;
        pugi::xml_node parent;
    };
    std::vector<Frame> stack;
    stack.push_back({top, doc});
    while (!stack.empty()) {
        Frame frame = stack.back();
        stack.pop_back();
        const Tag* t = frame.source;
        if (!IsXmlName(t->name)) return false;
        pugi::xml_node node = frame.parent.append_child(pugi::node_element);
        node.set_name(t->name.c_str());
        for (const auto& [name, value] : t->attributes) {
            if (!IsXmlName(name)) return false;
            node.append_attribute(name.c_str()).set_value(value.c_str());
        }
        if (t->has_text && !t->text.empty()) {
            node.append_child(pugi::node_pcdata).set_value(t->text.c_str());
        }
        // Pushed in reverse so that sub-tags are created, and appended to
        // their parent, in order.
        for (auto it = t->children.rbegin(); it != t->children.rend(); ++it) {
            stack.push_back({*it, node});
        }
    }
    std::string out;
    StringWriter writer(out);
    doc.save(writer, PUGIXML_TEXT(""), pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    top->rendered = std::move(out);
    return true;
}

bool IsAncestorOrSelf(const Tag* candidate, const Tag* tag) {
    for (const Tag* t = tag; t != nullptr; t = t->parent) {
        if (t == candidate) return true;
    }
    return false;
}

}  // namespace

extern "C" {

XMLTagHandle kespXMLFromString(const char* text) {
    if (text == nullptr) return nullptr;
    return ParseDocument(text, std::strlen(text));
}

XMLParserHandle kespCreateXMLParser(void) { return new (std::nothrow) kespXMLParser; }

int32_t kespParserXMLBuffer(XMLParserHandle parser, const char* data, int32_t length, int32_t last) {
    if (parser == nullptr || length < 0 || (data == nullptr && length > 0)) return 0;
    try {
        if (length > 0) {
            if (parser->input.size() + static_cast<size_t>(length) > 0x7FFFFFFFu) {
                parser->input.clear();
                return 0;
            }
            parser->input.append(data, static_cast<size_t>(length));
        }
    } catch (...) {
        parser->input.clear();
        return 0;
    }
    if (last == 0) return 1;
    Tag* root = ParseDocument(parser->input.data(), parser->input.size());
    std::string().swap(parser->input);
    if (parser->root != nullptr) DeleteTree(parser->root);
    parser->root = root;
    return root != nullptr ? 1 : 0;
}

XMLTagHandle kespGetParserXML(XMLParserHandle parser, int32_t detach) {
    if (parser == nullptr) return nullptr;
    Tag* root = parser->root;
    if (detach != 0) parser->root = nullptr;
    return root;
}

int32_t kespDeleteXMLParser(XMLParserHandle parser) {
    if (parser == nullptr) return 0;
    if (parser->root != nullptr) DeleteTree(parser->root);
    delete parser;
    return 1;
}

const char* kespGetXMLTagName(XMLTagHandle tag) { return tag != nullptr ? tag->name.c_str() : nullptr; }

int32_t kespGetXMLTagAttrCount(XMLTagHandle tag) {
    return tag != nullptr ? static_cast<int32_t>(tag->attributes.size()) : 0;
}

const char* kespGetXMLTagAttrName(XMLTagHandle tag, int32_t index) {
    if (tag == nullptr || index < 0 || static_cast<size_t>(index) >= tag->attributes.size()) return nullptr;
    return tag->attributes[static_cast<size_t>(index)].first.c_str();
}

const char* kespGetXMLTagAttrValue(XMLTagHandle tag, int32_t index) {
    if (tag == nullptr || index < 0 || static_cast<size_t>(index) >= tag->attributes.size()) return nullptr;
    return tag->attributes[static_cast<size_t>(index)].second.c_str();
}

int32_t kespGetXMLTagSubTagCount(XMLTagHandle tag) {
    return tag != nullptr ? static_cast<int32_t>(tag->children.size()) : 0;
}

XMLTagHandle kespGetXMLTagSubTag(XMLTagHandle tag, int32_t index, int32_t detach) {
    if (tag == nullptr || index < 0 || static_cast<size_t>(index) >= tag->children.size()) return nullptr;
    Tag* child = tag->children[static_cast<size_t>(index)];
    if (detach != 0) {
        tag->children.erase(tag->children.begin() + index);
        child->parent = nullptr;
    }
    return child;
}

const char* kespGetXMLTagValue(XMLTagHandle tag) {
    return (tag != nullptr && tag->has_text) ? tag->text.c_str() : nullptr;
}

XMLTagHandle kespCreateXMLTag(const char* name) {
    if (name == nullptr) return nullptr;
    try {
        auto tag = std::make_unique<Tag>();
        tag->name = name;
        return tag.release();
    } catch (...) {
        return nullptr;
    }
}

int32_t kespSetXMLTagValue(XMLTagHandle tag, const char* text) {
    if (tag == nullptr) return 0;
    if (text == nullptr) {
        tag->text.clear();
        tag->has_text = false;
        return 1;
    }
    try {
        tag->text = text;
    } catch (...) {
        return 0;
    }
    tag->has_text = true;
    return 1;
}

int32_t kespAddXMLTagSubTag(XMLTagHandle parent, int32_t position, XMLTagHandle child) {
    if (parent == nullptr || child == nullptr || child->parent != nullptr) return 0;
    if (position < 0 || static_cast<size_t>(position) > parent->children.size()) return 0;
    if (IsAncestorOrSelf(child, parent)) return 0;
    try {
        parent->children.insert(parent->children.begin() + position, child);
    } catch (...) {
        return 0;
    }
    child->parent = parent;
    return 1;
}

const char* kespXMLToString(XMLTagHandle tag) {
    if (tag == nullptr) return nullptr;
    try {
        if (!Render(tag)) return nullptr;
    } catch (...) {
        return nullptr;
    }
    return tag->rendered.c_str();
}

int32_t kespDeleteXMLTag(XMLTagHandle tag) {
    if (tag == nullptr || tag->parent != nullptr) return 0;
    DeleteTree(tag);
    return 1;
}

}  // extern "C"

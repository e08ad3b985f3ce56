// Value to XML text: builds a tag tree for the library to render.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xml_codec.h"

namespace {

struct TagRelease {
    void operator()(kespXMLTag* tag) const noexcept { kespDeleteXMLTag(tag); }
};
using OwnedTag = std::unique_ptr<kespXMLTag, TagRelease>;

// Whether the tags written for member under the root key stay within
// max_depth levels and every key can reach the library whole (a key with a
// NUL byte would be cut short into another name). Iterative, so a Value of
// any depth is checked without deep recursion; counts only what is written.
bool FitsTagTree(std::string_view root_key, const Value& root_member, int max_depth) {
    if (root_key.find('\0') != std::string_view::npos) return false;
    struct Pending {
        const Value* value;
        int level;  // level of the tag that value fills
    };
    std::vector<Pending> pending{{&root_member, 1}};
    while (!pending.empty()) {
        const Pending item = pending.back();
        pending.pop_back();
        if (!item.value->IsArray()) continue;
        for (auto it = item.value->MembersBegin(); it != item.value->MembersEnd(); ++it) {
            const std::string_view key = it->first;
            const Value& member = it->second;
            if (key.find('\0') != std::string_view::npos || item.level >= max_depth) return false;
            if (member.IsArray() && member.Size() > 0) {
                for (auto e = member.ElementsBegin(); e != member.ElementsEnd(); ++e) {
                    pending.push_back({&*e, item.level + 1});
                }
            } else {
                pending.push_back({&member, item.level + 1});
            }
        }
    }
    return true;
}

}  // namespace

std::string XmlCodec::Encode(const Value& value) const {
    if (!value.IsArray() || value.Size() != 0 || value.KeyCount() != 1) return std::string();
    const MemberKey& key = value.MembersBegin()->first;
    const Value& member = value.MembersBegin()->second;
    if (!FitsTagTree(key, member, kMaxDepth)) return std::string();

    OwnedTag root(kespCreateXMLTag(key.c_str()));
    if (!root) return std::string();
    ToTag(member, root.get(), 1);
    // The rendered text belongs to the library and lives until the root is
    // released: copy it first.
    const char* text = kespXMLToString(root.get());
    return text != nullptr ? std::string(text) : std::string();
}

void XmlCodec::ToTag(const Value& value, XMLTagHandle tag, int depth) const {
    if (depth > kMaxDepth) return;  // Encode checked the depth already
    switch (value.Kind()) {
    case ValueKind::Null:
        return;
    case ValueKind::Boolean:
    case ValueKind::Integer:
    case ValueKind::Number:
    case ValueKind::String:
        kespSetXMLTagValue(tag, value.AsString().c_str());
        return;
    case ValueKind::Array:
        break;
    }

    // Sub-tags in key order; a member with indexed elements gives one
    // sub-tag per element. Each child is filled completely before it is
    // handed to its parent, and released here if the parent refuses it.
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
        const MemberKey& key = it->first;
        const Value& member = it->second;
        auto add_child = [&](const Value& content) {
            OwnedTag child(kespCreateXMLTag(key.c_str()));
            if (!child) return;
            ToTag(content, child.get(), depth + 1);
            if (kespAddXMLTagSubTag(tag, kespGetXMLTagSubTagCount(tag), child.get()) != 0) {
                child.release();  // the parent owns it now
            }
        };
        if (member.IsArray() && member.Size() > 0) {
            for (auto e = member.ElementsBegin(); e != member.ElementsEnd(); ++e) add_child(*e);
        } else {
            add_child(member);
        }
    }
}

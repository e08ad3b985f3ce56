#include "xml_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "value_notation.h"

namespace {

const XmlCodec& Codec() { return XmlCodec::Instance(); }

std::string Nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

struct ReadCase {
    const char* xml;
    const char* value;
};

TEST(XmlRead, TagsMapToValuesByTheFixedRules) {
    const ReadCase cases[] = {
        // Leaf tags: Null, Integer or String.
        {"<a/>", "{a: null}"},
        {"<a></a>", "{a: null}"},
        {"<a>5</a>", "{a: 5}"},
        {"<a> 5 </a>", "{a: 5}"},
        {"<a>x y</a>", "{a: 'x y'}"},
        {"<a>  x  </a>", "{a: '  x  '}"},
        {"<a>0x1F</a>", "{a: 31}"},
        {"<a>-0x10</a>", "{a: -16}"},
        {"<a>007</a>", "{a: 7}"},
        {"<a>3.5</a>", "{a: '3.5'}"},
        {"<a>true</a>", "{a: 'true'}"},
        {"<a>12abc</a>", "{a: '12abc'}"},
        {"<a>- 5</a>", "{a: '- 5'}"},
        {"<a>2147483648</a>", "{a: '2147483648'}"},
        {"<a>-2147483648</a>", "{a: '-2147483648'}"},
        {"<a>-2147483647</a>", "{a: -2147483647}"},
        {"<a>   </a>", "{a: 0}"},  // the library reports white space as the only content
        {"<a>-</a>", "{a: 0}"},
        {"<a>0x</a>", "{a: 0}"},
        {"<a>&lt;b&gt; &amp; &#x31;</a>", "{a: '<b> & 1'}"},
        {"<a>&#x31;&#50;</a>", "{a: 12}"},  // references decoded before the integer is read
        {"<a><![CDATA[<x>]]></a>", "{a: '<x>'}"},
        {"<a>line\r\nnext</a>", "{a: 'line\\r\\nnext'}"},
        // Attributes and sub-tags.
        {"<a id=\"7\" name=\"x\"/>", "{a: {id: 7, name: 'x'}}"},
        {"<a id=\"\"/>", "{a: {id: ''}}"},
        {"<a id=\" 0x1f \"/>", "{a: {id: 31}}"},
        {"<a id=\"1\">text</a>", "{a: {id: 1}}"},
        {"<a>t<b/>u</a>", "{a: {b: null}}"},
        {"<a><b>1</b><c>2</c><b>x</b></a>", "{a: {b: [1, 'x'], c: 2}}"},
        {"<a><b>1</b><b>2</b><b>3</b></a>", "{a: {b: [1, 2, 3]}}"},
        {"<a><b/><b/></a>", "{a: {b: null}}"},
        {"<a><b/><b>5</b></a>", "{a: {b: 5}}"},
        {"<a><b>5</b><b/></a>", "{a: {b: [5, null]}}"},
        {"<a><b k=\"1\"/><b k=\"2\"/></a>", "{a: {b: [{k: 1}, {k: 2}]}}"},
        // The first occurrence is an Array of keyed members only: it is
        // wrapped whole, its members do not mix with the list.
        {"<a><b><c>1</c></b><b>2</b></a>", "{a: {b: [{c: 1}, 2]}}"},
        {"<a id=\"1\"><id>2</id></a>", "{a: {id: [1, 2]}}"},
        {"<a x=\"1\"><x><y/></x><x>3</x></a>", "{a: {x: [1, {y: null}, 3]}}"},
        {"<a x=\"1\" x=\"2\"/>", "{a: {x: [1, '2']}}"},  // a repeated attribute stays a String
        {"<a x=\"1\" x=\"2\" x=\"3\"/>", "{a: {x: [1, '2', '3']}}"},
        {"<a><z/><b/></a>", "{a: {b: null, z: null}}"},
        {"<a><B/><b/><_/></a>", "{a: {B: null, _: null, b: null}}"},  // byte order of keys
        {"<p:a xmlns:p=\"urn:x\"><p:b>1</p:b></p:a>", "{'p:a': {'p:b': 1, 'xmlns:p': 'urn:x'}}"},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<a>\n  <b>1</b>\n</a>\n", "{a: {b: 1}}"},
        {"<a><b><c><d>deep</d></c></b></a>", "{a: {b: {c: {d: 'deep'}}}}"},
        // Nothing readable: Null, never an empty Array.
        {"", "null"},
        {"not xml", "null"},
        {"<a>", "null"},
        {"<a><b></a>", "null"},
        {"<a/><b/>", "null"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Notation(Codec().Decode(std::string(c.xml))), Notation(V(c.value))) << c.xml;
    }
}

TEST(XmlRead, TextFormEndsAtTheFirstNul) {
    EXPECT_EQ(Notation(Codec().Decode(std::string("<a>1</a>\0<b/>", 13))), Notation(V("{a: 1}")));
    EXPECT_TRUE(Codec().Decode(std::string("<a>\0</a>", 8)).IsNull());
}

TEST(XmlRead, BufferFormReadsExactlyTheGivenBytes) {
    const std::string doc = "<a k=\"v\"><b>1</b><c>x</c></a>";
    const Value expected = V("{a: {b: 1, c: 'x', k: 'v'}}");
    // A buffer without a terminating NUL: reading past its end would show
    // under the address sanitizer.
    for (size_t length = 0; length <= doc.size(); ++length) {
        std::vector<char> buffer(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(length));
        Value v = Codec().Decode(buffer.data(), static_cast<int32_t>(length));
        if (length == doc.size()) {
            EXPECT_EQ(Notation(v), Notation(expected));
        } else {
            EXPECT_TRUE(v.IsNull()) << "cut at " << length << ": " << Notation(v);
        }
    }
    const std::string padded = doc + std::string("\0trailing", 9);
    EXPECT_EQ(Notation(Codec().Decode(padded.data(), static_cast<int32_t>(padded.size()))), Notation(expected));
    EXPECT_TRUE(Codec().Decode(doc.data(), -1).IsNull());
    EXPECT_TRUE(Codec().Decode(nullptr, 10).IsNull());
    EXPECT_TRUE(Codec().Decode(nullptr, 0).IsNull());
}

TEST(XmlRead, DepthIsBounded) {
    Value deepest = Codec().Decode(Nested(XmlCodec::kMaxDepth));
    int levels = 0;
    for (const Value* v = &deepest; v->IsArray(); v = &v->MembersBegin()->second) ++levels;
    EXPECT_EQ(levels, XmlCodec::kMaxDepth);
    EXPECT_TRUE(Codec().Decode(Nested(XmlCodec::kMaxDepth + 1)).IsNull());
    EXPECT_TRUE(Codec().Decode(Nested(200000)).IsNull());
}

struct IntegerCase {
    const char* text;
    bool ok;
    int32_t value;
};

TEST(XmlParseInteger, WholeTextMustBeOneInteger) {
    const IntegerCase cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"+42", true, 42},
        {"-42", true, -42},
        {" \t\n\v\f\r42\r\n ", true, 42},
        {"000000000002147483647", true, 2147483647},
        {"2147483647", true, 2147483647},
        {"-2147483647", true, -2147483647},
        {"0x7FFFFFFF", true, 2147483647},
        {"-0x7fffffff", true, -2147483647},
        {"0X1f", true, 31},
        {"0x", true, 0},
        {"-", true, 0},
        {"+", true, 0},
        {" ", true, 0},
        {"2147483648", false, 0},
        {"-2147483648", false, 0},
        {"0x80000000", false, 0},
        {"4294967297", false, 0},      // would wrap to 1 in 32 bits
        {"0x100000001", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"- 5", false, 0},
        {"+-5", false, 0},
        {"--5", false, 0},
        {"1 2", false, 0},
        {"1.0", false, 0},
        {"1e3", false, 0},
        {"12abc", false, 0},
        {"0x1g", false, 0},
        {"x1", false, 0},
        {"1f", false, 0},               // hexadecimal digits need the prefix
        {"\xA0" "5", false, 0},         // no byte of 0x80 or above is white space
        {"5\xA0", false, 0},
    };
    for (const auto& c : cases) {
        int32_t out = 12345;
        EXPECT_EQ(XmlCodec::ParseInteger(c.text, out), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(out, c.value) << '"' << c.text << '"';
        }
    }
    int32_t out = 1;
    EXPECT_FALSE(XmlCodec::ParseInteger(nullptr, out));
}

struct WriteCase {
    const char* value;
    const char* xml;
};

TEST(XmlWrite, ValuesBecomeTagTrees) {
    const WriteCase cases[] = {
        {"{a: 5}", "<a>5</a>"},
        {"{a: -2147483648}", "<a>-2147483648</a>"},
        {"{a: null}", "<a/>"},
        {"{a: true}", "<a>true</a>"},
        {"{a: false}", "<a>false</a>"},
        {"{a: 2.5}", "<a>2.5</a>"},
        {"{a: 1e20}", "<a>1e+20</a>"},
        {"{a: 0.1}", "<a>0.1</a>"},
        {"{a: ''}", "<a/>"},
        {"{a: 'x < y & \"z\" > w'}", "<a>x &lt; y &amp; \"z\" &gt; w</a>"},
        {"{a: {z: 1, b: 'x'}}", "<a><b>x</b><z>1</z></a>"},
        {"{a: {b: [1, 2, 3]}}", "<a><b>1</b><b>2</b><b>3</b></a>"},
        {"{a: {b: [{d: 1}, 2]}}", "<a><b><d>1</d></b><b>2</b></a>"},
        {"{a: {b: [[1, 2]]}}", "<a><b/></a>"},
        {"{a: {b: [null, 1]}}", "<a><b/><b>1</b></a>"},
        {"{a: {b: []}}", "<a><b/></a>"},
        {"{a: []}", "<a/>"},
        {"{a: [1, 2]}", "<a/>"},
        {"{'p:a': {'x.y-z': 1}}", "<p:a><x.y-z>1</x.y-z></p:a>"},
        // Shapes other than the reader's top level.
        {"null", ""},
        {"5", ""},
        {"'text'", ""},
        {"[1]", ""},
        {"{}", ""},
        {"{a: 1, b: 2}", ""},
        // Keys that cannot be tag names.
        {"{'': 1}", ""},
        {"{'1a': 1}", ""},
        {"{a: {'b c': 1}}", ""},
        {"{a: {b: [{'<': 1}, 2]}}", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Codec().Encode(V(c.value)), c.xml) << c.value;
    }
}

TEST(XmlWrite, PartsThatAreNotWrittenAreDropped) {
    // b holds indexed elements and keyed members: one tag per element, the
    // keyed members are dropped.
    Value v = V("{a: {b: [1, 2]}}");
    v.Member("a").Member("b").Member("k") = Value(3);
    EXPECT_EQ(Codec().Encode(v), "<a><b>1</b><b>2</b></a>");

    // The root member's indexed part is not written, however deep it is.
    Value root = V("{a: {k: 1}}");
    Value* inner = &root.Member("a").Element(0);
    for (int i = 0; i < 1000; ++i) inner = &inner->Member("x");
    *inner = Value(1);
    EXPECT_EQ(Codec().Encode(root), "<a><k>1</k></a>");

    // A String reaches the library up to its first NUL byte.
    Value text;
    text.Member("a") = Value(std::string("x\0y", 3));
    EXPECT_EQ(Codec().Encode(text), "<a>x</a>");

    // A key with a NUL byte would be cut short into another name.
    Value key;
    key.Member(std::string("a\0b", 3)) = Value(1);
    EXPECT_EQ(Codec().Encode(key), "");
    Value inner_key;
    inner_key.Member("a").Member(std::string("b\0", 2)) = Value(1);
    EXPECT_EQ(Codec().Encode(inner_key), "");
}

TEST(XmlWrite, EncodeLeavesTheValueUnchanged) {
    const char* notation = "{a: {b: [1, {c: 'x'}], d: null, e: []}}";
    Value v = V(notation);
    EXPECT_FALSE(Codec().Encode(v).empty());
    EXPECT_EQ(Notation(v), Notation(V(notation)));
}

// {a: {a: ... {a: 1}}} written as `levels` nested tags; with via_lists each
// level is a list whose first element holds the next level.
Value Chain(int levels, bool via_lists) {
    Value top;
    Value* tag_content = &top.Member("a");
    for (int level = 1; level < levels; ++level) {
        if (via_lists) {
            Value& list = tag_content->Member("a");
            list.Element(1) = Value(0);
            tag_content = &list.Element(0);
        } else {
            tag_content = &tag_content->Member("a");
        }
    }
    *tag_content = Value(1);
    return top;
}

TEST(XmlWrite, DepthIsBounded) {
    for (bool via_lists : {false, true}) {
        const Value deepest = Chain(XmlCodec::kMaxDepth, via_lists);
        const std::string text = Codec().Encode(deepest);
        ASSERT_FALSE(text.empty()) << via_lists;
        EXPECT_EQ(Notation(Codec().Decode(text)), Notation(deepest)) << via_lists;
        EXPECT_EQ(Codec().Encode(Chain(XmlCodec::kMaxDepth + 1, via_lists)), "") << via_lists;
        EXPECT_EQ(Codec().Encode(Chain(5000, via_lists)), "") << via_lists;
    }
    // An empty Array at the deepest level writes no tag below it.
    Value v = Chain(XmlCodec::kMaxDepth, false);
    Value* last = &v;
    while (last->IsArray()) last = &last->Member("a");
    last->MakeArray();
    EXPECT_FALSE(Codec().Encode(v).empty());
}

TEST(XmlRoundTrip, RestrictedShapesReadBackUnchanged) {
    const char* values[] = {
        "{a: 5}",
        "{a: null}",
        "{a: -2147483647}",
        "{a: 'x y'}",
        "{a: '  padded  '}",
        "{a: 'line\\r\\nnext\\ttab\\x01'}",
        "{a: '1.5'}",
        "{a: '<&>\"\\''}",
        "{a: 'caf\\xC3\\xA9'}",
        "{root: {b: [1, 'x', {c: 2}], d: {e: 'f', g: [3, 4]}, h: null}}",
        "{a: {b: [{c: [1, 2]}, {c: 3}, null]}}",
        "{'ns:a': {'x.y': 'v', _z: {'k-1': 0}}}",
    };
    for (const char* notation : values) {
        const Value v = V(notation);
        const std::string text = Codec().Encode(v);
        EXPECT_EQ(Notation(Codec().Decode(text)), Notation(v)) << notation << " as " << text;
    }
}

// Random Values of the shape that survives writing and reading: no
// Boolean or Number, no empty or integer-like String, no empty Array,
// lists of at least two elements whose first is not Null and whose
// elements are not lists, and Integers above -2147483648 (whose text the
// reader does not take as an integer).
class ShapeGenerator {
public:
    explicit ShapeGenerator(unsigned seed) : random_(seed) {}

    Value Document() {
        Value v;
        v.Member(Key()) = Content(0, true);
        return v;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::string Key() {
        static const char* keys[] = {"a", "b", "c", "item", "x:y", "_k", "k-1", "n.m", "Z", "\xC3\xA9"};
        return keys[Pick(10)];
    }
    Value Scalar(bool allow_null) {
        static const char* texts[] = {"x", "hello world", " padded ", "<&>\"'", "1.5", "true", "12abc",
                                      "- 5", "caf\xC3\xA9", "tab\there", "cr\rlf\n", "]]>", "0x1g"};
        static const int32_t integers[] = {0, 1, -1, 42, 2147483647, -2147483647, 65535};
        switch (Pick(allow_null ? 3 : 2)) {
        case 0: return Value(texts[Pick(13)]);
        case 1: return Value(integers[Pick(7)]);
        default: return Value();
        }
    }
    Value Content(int depth, bool allow_null) {
        if (depth >= 4 || Pick(3) == 0) return Scalar(allow_null);
        Value node;
        const int members = 1 + Pick(4);
        for (int i = 0; i < members; ++i) {
            Value& m = node.Member(Key());
            m.Clear();  // a key drawn again starts afresh
            if (Pick(3) == 0) {
                const int elements = 2 + Pick(3);
                m.MakeArray();
                for (int e = 0; e < elements; ++e) {
                    m.Element(static_cast<uint32_t>(e)) = Content(depth + 1, e > 0);
                }
            } else {
                m = Content(depth + 1, true);
            }
        }
        return node;
    }
    std::mt19937 random_;
};

TEST(XmlRoundTrip, GeneratedRestrictedShapesReadBackUnchanged) {
    ShapeGenerator generate(20240601u);
    for (int i = 0; i < 300; ++i) {
        const Value v = generate.Document();
        const std::string text = Codec().Encode(v);
        ASSERT_EQ(Notation(Codec().Decode(text)), Notation(v)) << text;
    }
}

TEST(XmlRoundTrip, DocumentedDifferences) {
    const ReadCase cases[] = {
        // Written value, then what reading the text gives.
        {"{a: true}", "{a: 'true'}"},
        {"{a: 2.0}", "{a: 2}"},
        {"{a: 2.5}", "{a: '2.5'}"},
        {"{a: ''}", "{a: null}"},
        {"{a: '42'}", "{a: 42}"},
        {"{a: {b: []}}", "{a: {b: null}}"},
        {"{a: {b: [7]}}", "{a: {b: 7}}"},
        {"{a: {b: [null, 1]}}", "{a: {b: 1}}"},
        {"{a: -2147483648}", "{a: '-2147483648'}"},
        {"{a: 1, b: 2}", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Notation(Codec().Decode(Codec().Encode(V(c.xml)))), Notation(V(c.value))) << c.xml;
    }
}

}  // namespace

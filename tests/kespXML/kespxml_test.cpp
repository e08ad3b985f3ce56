/*
 * Pins down what the kespXML handle interface does when it reads text, collects pieces, renders,
 * edits trees and meets the nesting bound. Many cases turn a tree into a short string with Dump
 * and compare that, so one mismatch shows names, attributes, text and order together. Ownership
 * runs through the cases: a root or detached sub-tag belongs to the test and is usually held by a
 * TagPtr, while a borrowed tag, or one added to a parent, stays a raw handle that the test must
 * not delete.
 */
#include "kespXML.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int kespxml_c_header_use(void);

namespace {

// unique_ptr skips the deleter for null, so a refused document can be wrapped directly. The held
// tag must have no parent, since kespDeleteXMLTag refuses one that has.
struct TagDeleter {
    void operator()(kespXMLTag* tag) const { kespDeleteXMLTag(tag); }
};
using TagPtr = std::unique_ptr<kespXMLTag, TagDeleter>;

struct ParserDeleter {
    void operator()(kespXMLParser* parser) const { kespDeleteXMLParser(parser); }
};
using ParserPtr = std::unique_ptr<kespXMLParser, ParserDeleter>;

// Compact description of a tree through the public accessors:
// name[attr=value,...]"text"(sub,sub); the text part only when the tag has
// one. "null" for a null handle.
std::string Dump(XMLTagHandle tag) {
    if (tag == nullptr) return "null";
    std::string out = kespGetXMLTagName(tag);
    int32_t attrs = kespGetXMLTagAttrCount(tag);
    if (attrs > 0) {
        out += '[';
        for (int32_t i = 0; i < attrs; ++i) {
            if (i > 0) out += ',';
            out += std::string(kespGetXMLTagAttrName(tag, i)) + "=" + kespGetXMLTagAttrValue(tag, i);
        }
        out += ']';
    }
    // Null means no text. An empty but present text would show as a pair of quotes.
    if (const char* text = kespGetXMLTagValue(tag)) out += std::string("\"") + text + "\"";
    int32_t subs = kespGetXMLTagSubTagCount(tag);
    if (subs > 0) {
        out += '(';
        for (int32_t i = 0; i < subs; ++i) {
            if (i > 0) out += ',';
            // The last argument 0 borrows the sub-tag; 1 would detach it and change the tree being
            // described. Each level costs a stack frame, so Dump suits shallow trees.
            out += Dump(kespGetXMLTagSubTag(tag, i, 0));
        }
        out += ')';
    }
    return out;
}

// Gives "null" when the text is refused. The tree is released on return, which is fine because
// Dump builds a string of its own. Passing c_str() means the text ends at its first NUL.
std::string ReadDump(const std::string& text) {
    TagPtr root(kespXMLFromString(text.c_str()));
    return Dump(root.get());
}

// Nested(2) is "<a><a></a></a>", 7 bytes per level, with the innermost element written as a pair
// and not as "<a/>".
std::string Nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

struct ReadCase {
    const char* xml;
    const char* tree;
};

TEST(KespXmlRead, DocumentsGiveTheTreeOfTheirRootElement) {
    const ReadCase cases[] = {
        {"<a/>", "a"},
        {"<a></a>", "a"},
        {"<a>5</a>", "a\"5\""},
        {"<a> 5 </a>", "a\" 5 \""},
        {"<a> \t </a>", "a\" \t \""},                 // white space as the only content is kept
        {"<a>\n  <b/>\n  <c/>\n</a>", "a(b,c)"},      // indentation between tags is not text
        {"<a>x<!--note-->y</a>", "a\"xy\""},          // comments dropped, text around them joined
        {"<a>x<b>1</b>y</a>", "a\"xy\"(b\"1\")"},    // mixed content: the tag's own text only
        {"<a><![CDATA[<x>&]]></a>", "a\"<x>&\""},
        {"<a>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</a>", "a\"<&>\"'AB\""},
        {"<a>1\r\n2\r3</a>", "a\"1\r\n2\r3\""},       // line ends kept as written
        {"<a id=\"7\" name='x'/>", "a[id=7,name=x]"},
        {"<a id=\"\"/>", "a[id=]"},
        {"<a x=\"1\" x=\"2\"/>", "a[x=1,x=2]"},        // repeated attributes are delivered
        {"<a v=\"p\tq\nr\"/>", "a[v=p q r]"},          // attribute white space normalised
        {"<a><b/><b>2</b><c k=\"v\">t</c></a>", "a(b,b\"2\",c[k=v]\"t\")"},
        {"<p:a xmlns:p=\"urn:x\"><p:b/></p:a>", "p:a[xmlns:p=urn:x](p:b)"},
        {"<?xml version=\"1.0\"?>\n<!-- c --><a/><?pi data?>\n", "a"},
        {"\xEF\xBB\xBF<a/>", "a"},                     // UTF-8 byte order mark
        {"<a>caf\xC3\xA9 \xE9</a>", "a\"caf\xC3\xA9 \xE9\""},  // bytes pass unchanged
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", "a\"\xE9\""},  // not transcoded
        {"<a>&unknown;</a>", "a\"&unknown;\""},        // undeclared entities are not expanded
    };
    // The expected side holds decoded characters: in the reference case &#65; is decimal 65, "A",
    // and &#x42; is hexadecimal 42, decimal 66, "B". The document is printed on failure to show
    // which row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(ReadDump(c.xml), c.tree) << c.xml;
    }
}

TEST(KespXmlRead, MalformedEmptyOrTruncatedTextGivesNoRoot) {
    const char* cases[] = {
        "", "   \n", "plain text", "<a>", "<a", "<a><b></a>", "<a></b>", "<a><b>1</b>",
        "<a/><b/>",        // two roots
        "<a/>tail", "head<a/>", "<1a/>", "<a b=1/>", "<a>1 < 2</a>", "<!-- only a comment -->",
        // No DTD is processed: neither internal entities nor external ones.
        "<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>",
        "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
    };
    // An undeclared entity in a plain document is kept as text, but a DOCTYPE refuses the whole
    // document, even in the SYSTEM row where no entity is used.
    for (const char* xml : cases) {
        EXPECT_EQ(ReadDump(xml), "null") << xml;
    }
    // Checked apart from the table because ReadDump takes a std::string, which cannot be built
    // from a null pointer.
    EXPECT_EQ(kespXMLFromString(nullptr), nullptr);
}

TEST(KespXmlRead, NulByteEndsTheDocument) {
    const char text[] = "<a>1</a>\0<b/>";
    EXPECT_EQ(ReadDump(text), "a\"1\"");
    ParserPtr parser(kespCreateXMLParser());
    // The whole buffer, NUL and all: the document ends at the NUL.
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), text, sizeof text - 1, 1), 1);
    EXPECT_EQ(Dump(kespGetParserXML(parser.get(), 0)), "a\"1\"");
    const char broken[] = "<a>1\0</a>";
    // Ending at the NUL leaves "<a>1", an unclosed tag. The failure also drops the root of the
    // previous successful parse, as the next check shows.
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), broken, sizeof broken - 1, 1), 0);
    EXPECT_EQ(kespGetParserXML(parser.get(), 0), nullptr);
}

TEST(KespXmlParser, EveryCutOfTheBufferGivesNoRoot) {
    const std::string doc = "<a k=\"v\"><b>1</b><c/></a>";
    // The document has 25 bytes, so lengths 0 to 24 are tried, each with a new parser so that no
    // earlier input is left over. The byte after the cut is not a NUL, so the parser has to obey
    // the length it is given.
    for (size_t length = 0; length < doc.size(); ++length) {
        ParserPtr parser(kespCreateXMLParser());
        EXPECT_EQ(kespParserXMLBuffer(parser.get(), doc.data(), static_cast<int32_t>(length), 1), 0);
        EXPECT_EQ(kespGetParserXML(parser.get(), 1), nullptr) << "length " << length;
    }
    ParserPtr parser(kespCreateXMLParser());
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), doc.data(), static_cast<int32_t>(doc.size()), 1), 1);
    TagPtr root(kespGetParserXML(parser.get(), 1));
    EXPECT_EQ(Dump(root.get()), "a[k=v](b\"1\",c)");
}

TEST(KespXmlParser, PiecesAreCollectedUntilTheLastOne) {
    ParserPtr parser(kespCreateXMLParser());
    // With the last-piece flag at 0, a result of 1 only means that the bytes were accepted; no
    // root exists yet. The cut falls inside the text of b, so "1" and "2" must be joined to "12".
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), "<a><b>1", 7, 0), 1);
    EXPECT_EQ(kespGetParserXML(parser.get(), 0), nullptr);
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), "2</b></a>", 9, 1), 1);
    EXPECT_EQ(Dump(kespGetParserXML(parser.get(), 0)), "a(b\"12\")");
    // The input starts afresh after the last piece.
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), "<z/>", 4, 1), 1);
    EXPECT_EQ(Dump(kespGetParserXML(parser.get(), 0)), "z");
}

TEST(KespXmlParser, BadArgumentsAreRefused) {
    ParserPtr parser(kespCreateXMLParser());
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), "<a/>", -1, 1), 0);
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), nullptr, 4, 1), 0);
    EXPECT_EQ(kespParserXMLBuffer(nullptr, "<a/>", 4, 1), 0);
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), nullptr, 0, 1), 0);  // no document
    // None of the refused calls above may leave a root behind.
    EXPECT_EQ(kespGetParserXML(parser.get(), 1), nullptr);
    EXPECT_EQ(kespGetParserXML(nullptr, 1), nullptr);
    EXPECT_EQ(kespDeleteXMLParser(nullptr), 0);
}

TEST(KespXmlParser, DetachedRootOutlivesTheParserBorrowedOneDoesNot) {
    XMLTagHandle detached = nullptr;
    {
        ParserPtr parser(kespCreateXMLParser());
        ASSERT_EQ(kespParserXMLBuffer(parser.get(), "<a><b/></a>", 11, 1), 1);
        XMLTagHandle borrowed = kespGetParserXML(parser.get(), 0);
        EXPECT_EQ(kespGetParserXML(parser.get(), 0), borrowed);
        // Detaching hands over the same object, not a copy, so the borrowed handle stays usable.
        // From here the test has to delete the tree itself.
        detached = kespGetParserXML(parser.get(), 1);
        EXPECT_EQ(detached, borrowed);
        EXPECT_EQ(kespGetParserXML(parser.get(), 1), nullptr);  // handed over once
        // A root kept by the parser is released with it (the leak checker
        // sees it otherwise).
        ASSERT_EQ(kespParserXMLBuffer(parser.get(), "<kept/>", 7, 1), 1);
    }
    EXPECT_EQ(Dump(detached), "a(b)");
    EXPECT_EQ(kespDeleteXMLTag(detached), 1);
}

TEST(KespXmlRender, BuiltTreesRenderCompactAndEscaped) {
    TagPtr root(kespCreateXMLTag("r"));
    EXPECT_STREQ(kespXMLToString(root.get()), "<r/>");

    XMLTagHandle second = kespCreateXMLTag("second");
    kespSetXMLTagValue(second, "x < y & \"z\" > w ]]>");
    XMLTagHandle first = kespCreateXMLTag("first");
    XMLTagHandle middle = kespCreateXMLTag("middle");
    kespSetXMLTagValue(middle, "");  // an empty text renders like none
    // Positions count at the moment of insertion. "second" goes in at 0, "first" at 0 pushes it to
    // 1, and "middle" at 1 pushes it to 2, giving first, middle, second.
    ASSERT_EQ(kespAddXMLTagSubTag(root.get(), 0, second), 1);
    ASSERT_EQ(kespAddXMLTagSubTag(root.get(), 0, first), 1);
    ASSERT_EQ(kespAddXMLTagSubTag(root.get(), 1, middle), 1);
    // Set after the sub-tags were added, yet the text is rendered ahead of them.
    kespSetXMLTagValue(root.get(), "t");
    EXPECT_STREQ(kespXMLToString(root.get()),
                 "<r>t<first/><middle/><second>x &lt; y &amp; \"z\" &gt; w ]]&gt;</second></r>");

    // Texts that need character references or hold line ends read back
    // byte for byte.
    const char* awkward = "line\r\nnext\rlast\n\t\x01\x1F end ";
    XMLTagHandle raw = kespCreateXMLTag("raw");
    kespSetXMLTagValue(raw, awkward);
    const char* raw_text = kespXMLToString(raw);
    ASSERT_NE(raw_text, nullptr);
    // raw_text belongs to raw, so it is read back before raw is deleted. Nothing else owns raw,
    // hence the explicit delete.
    TagPtr reread(kespXMLFromString(raw_text));
    ASSERT_NE(reread, nullptr);
    EXPECT_STREQ(kespGetXMLTagValue(reread.get()), awkward);
    kespDeleteXMLTag(raw);

    // Null removes the text, so the getter returns null again.
    kespSetXMLTagValue(root.get(), nullptr);
    EXPECT_EQ(kespGetXMLTagValue(root.get()), nullptr);
    EXPECT_STREQ(kespXMLToString(middle), "<middle/>");  // a sub-tree renders on its own
}

TEST(KespXmlRender, ReadTreesRenderBackToEquivalentText) {
    const char* docs[] = {
        "<a id=\"1\" q=\"&quot;&lt;&amp;\">x<b/><c>&lt;1&gt;</c></a>",
        "<p:a xmlns:p=\"urn:x\"><p:b k=\"\"/></p:a>",
        "<a>caf\xC3\xA9</a>",
        "<a> </a>",
    };
    // These documents are already in the renderer's own form, with double quotes and "<b/>" for an
    // empty tag, so the output can be compared byte for byte. "<a></a>" would come back as "<a/>"
    // and fail here.
    for (const char* doc : docs) {
        TagPtr root(kespXMLFromString(doc));
        ASSERT_NE(root, nullptr) << doc;
        const char* text = kespXMLToString(root.get());
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, doc);
        EXPECT_EQ(ReadDump(text), Dump(root.get()));
    }
}

TEST(KespXmlRender, NamesThatAreNotXmlNamesGiveNoText) {
    for (const char* name : {"", "1a", "-a", ".a", "a b", "a<b", "a&b", "a=b", "a/b", "a\"b"}) {
        TagPtr alone(kespCreateXMLTag(name));
        // Creating a tag accepts a name that is not valid XML; the check comes at rendering.
        ASSERT_NE(alone, nullptr);
        EXPECT_EQ(kespXMLToString(alone.get()), nullptr) << '"' << name << '"';

        TagPtr parent(kespCreateXMLTag("ok"));
        ASSERT_EQ(kespAddXMLTagSubTag(parent.get(), 0, kespCreateXMLTag(name)), 1);
        // One bad name anywhere below makes the whole rendering null, not a text with that tag
        // left out.
        EXPECT_EQ(kespXMLToString(parent.get()), nullptr) << '"' << name << '"';
    }
    for (const char* name : {"a", "_a", ":a", "a1", "a-b.c", "ns:a", "\xC3\xA9t\xC3\xA9"}) {
        TagPtr tag(kespCreateXMLTag(name));
        const char* text = kespXMLToString(tag.get());
        ASSERT_NE(text, nullptr) << name;
        EXPECT_EQ(ReadDump(text), name);
    }
    EXPECT_EQ(kespCreateXMLTag(nullptr), nullptr);
}

TEST(KespXmlRender, TextsAreCopiedAndRenderedTextLivesWithTheTag) {
    char name[] = "name";
    char value[] = "value";
    TagPtr root(kespCreateXMLTag(name));
    kespSetXMLTagValue(root.get(), value);
    // Only the letters are overwritten and the terminators stay, so a library that kept these
    // pointers would render "XXXX" and "YYYYY".
    std::memset(name, 'X', 4);
    std::memset(value, 'Y', 5);
    const char* rendered = kespXMLToString(root.get());
    ASSERT_NE(rendered, nullptr);

    // Other work of the library leaves the rendered text alone.
    TagPtr other(kespXMLFromString("<o><p>1</p></o>"));
    EXPECT_NE(kespXMLToString(other.get()), nullptr);
    XMLTagHandle extra = kespCreateXMLTag("e");
    kespAddXMLTagSubTag(root.get(), 0, extra);
    // The earlier text is unchanged even though its tag has just gained a sub-tag. It is not read
    // again after the next rendering of the same tag.
    EXPECT_STREQ(rendered, "<name>value</name>");
    EXPECT_STREQ(kespXMLToString(root.get()), "<name>value<e/></name>");
}

TEST(KespXmlTree, AddingRefusesWhatWouldBreakTheTree) {
    TagPtr root(kespCreateXMLTag("r"));
    XMLTagHandle child = kespCreateXMLTag("c");
    XMLTagHandle grandchild = kespCreateXMLTag("g");
    ASSERT_EQ(kespAddXMLTagSubTag(child, 0, grandchild), 1);
    ASSERT_EQ(kespAddXMLTagSubTag(root.get(), 0, child), 1);

    // A refused add leaves ownership with the caller, so the TagPtr still has to release this tag
    // at the end.
    TagPtr loose(kespCreateXMLTag("l"));
    // The root has one sub-tag, so 0 and 1 are valid positions and 2 is the first one refused.
    EXPECT_EQ(kespAddXMLTagSubTag(root.get(), 2, loose.get()), 0);   // past the end
    EXPECT_EQ(kespAddXMLTagSubTag(root.get(), -1, loose.get()), 0);
    EXPECT_EQ(kespAddXMLTagSubTag(root.get(), 0, nullptr), 0);
    EXPECT_EQ(kespAddXMLTagSubTag(nullptr, 0, loose.get()), 0);
    EXPECT_EQ(kespAddXMLTagSubTag(root.get(), 0, root.get()), 0);    // itself
    // Accepting this would close a loop from r through c and g back to r.
    EXPECT_EQ(kespAddXMLTagSubTag(grandchild, 0, root.get()), 0);    // an ancestor
    EXPECT_EQ(kespAddXMLTagSubTag(loose.get(), 0, grandchild), 0);   // already has a parent
    EXPECT_EQ(kespDeleteXMLTag(grandchild), 0);                      // belongs to its parent
    EXPECT_EQ(kespDeleteXMLTag(nullptr), 0);
    EXPECT_EQ(Dump(root.get()), "r(c(g))");
    EXPECT_EQ(Dump(loose.get()), "l");
}

TEST(KespXmlTree, SubTagsAreBorrowedOrDetached) {
    TagPtr root(kespXMLFromString("<r><a/><b>2</b><c/></r>"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(kespGetXMLTagSubTag(root.get(), 3, 0), nullptr);
    EXPECT_EQ(kespGetXMLTagSubTag(root.get(), -1, 0), nullptr);
    // The root has no attributes, so even index 0 is out of range.
    EXPECT_EQ(kespGetXMLTagAttrName(root.get(), 0), nullptr);
    EXPECT_EQ(kespGetXMLTagAttrValue(root.get(), -1), nullptr);

    // The final 1 detaches the sub-tag, which makes the test its owner. The remaining ones close
    // up, so c moves from position 2 to 1.
    TagPtr b(kespGetXMLTagSubTag(root.get(), 1, 1));
    EXPECT_EQ(Dump(b.get()), "b\"2\"");
    EXPECT_EQ(Dump(root.get()), "r(a,c)");
    // A detached sub-tag is a free-standing root again.
    ASSERT_EQ(kespAddXMLTagSubTag(root.get(), 0, b.release()), 1);
    EXPECT_EQ(Dump(root.get()), "r(b\"2\",a,c)");
}

TEST(KespXmlDepth, DocumentsDeeperThanTheBoundGiveNoRoot) {
    TagPtr deepest(kespXMLFromString(Nested(KESP_XML_MAX_DEPTH).c_str()));
    ASSERT_NE(deepest, nullptr);
    XMLTagHandle tag = deepest.get();
    // The root counts as the first level, so a document at the bound has exactly
    // KESP_XML_MAX_DEPTH levels and one more is refused. The walk is a loop, so it uses no stack
    // per level.
    int levels = 1;
    while (kespGetXMLTagSubTagCount(tag) == 1) {
        tag = kespGetXMLTagSubTag(tag, 0, 0);
        ++levels;
    }
    EXPECT_EQ(levels, KESP_XML_MAX_DEPTH);
    EXPECT_EQ(kespXMLFromString(Nested(KESP_XML_MAX_DEPTH + 1).c_str()), nullptr);

    // Far deeper input is refused without exhausting the stack.
    const std::string huge = Nested(300000);
    EXPECT_EQ(kespXMLFromString(huge.c_str()), nullptr);
    ParserPtr parser(kespCreateXMLParser());
    // The same 2,100,000 bytes through the parser interface, which must refuse them too.
    EXPECT_EQ(kespParserXMLBuffer(parser.get(), huge.data(), static_cast<int32_t>(huge.size()), 1), 0);
}

TEST(KespXmlDepth, VeryDeepBuiltTreesRenderAndRelease) {
    const int depth = 300000;
    XMLTagHandle chain = kespCreateXMLTag("a");
    // Built from the innermost tag outwards: each new parent takes the chain so far as its only
    // sub-tag. The nesting bound applies to reading, not to trees put together by hand.
    for (int i = 1; i < depth; ++i) {
        XMLTagHandle parent = kespCreateXMLTag("a");
        ASSERT_EQ(kespAddXMLTagSubTag(parent, 0, chain), 1);
        chain = parent;
    }
    // Takes over the outermost tag, so leaving the test also releases all 300000 levels.
    TagPtr root(chain);
    const char* text = kespXMLToString(root.get());
    ASSERT_NE(text, nullptr);
    std::string expected = Nested(depth - 1);
    // The innermost tag is empty and renders as "<a/>", so it goes in after the last opening tag,
    // 3 bytes for each of the others. With depth 3, Nested(2) gets it at offset 6:
    // "<a><a><a/></a></a>".
    expected.insert(3 * static_cast<size_t>(depth - 1), "<a/>");
    EXPECT_EQ(text, expected);
}

// A non-zero value is the number of the failed step in the C function; 5, for instance, means the
// root's text was not "t".
TEST(KespXmlHeader, UsableFromC) { EXPECT_EQ(kespxml_c_header_use(), 0); }

}  // namespace

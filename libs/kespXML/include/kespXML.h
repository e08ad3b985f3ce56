/*
 * kespXML: a small XML tag library with a C interface.
 *
 * A document is a tree of tags. Each tag has a name, attributes (name and
 * value pairs, in document order), an optional text and sub-tags (in
 * order). Handles are opaque pointers; every text is a NUL-terminated byte
 * string; counts, indices and lengths are 32-bit integers.
 *
 * Ownership:
 * - A root handed out by kespXMLFromString, by kespGetParserXML with
 *   detach != 0, by kespCreateXMLTag, or by kespGetXMLTagSubTag with
 *   detach != 0 belongs to the caller, who releases it with
 *   kespDeleteXMLTag; that releases the whole tree below it.
 * - A sub-tag added with kespAddXMLTagSubTag belongs to its parent from then
 *   on. Handles from kespGetXMLTagSubTag with detach == 0 are borrowed and
 *   stay valid while their root lives (and the sub-tag is not detached).
 * - Every text the library returns belongs to the library: names, values
 *   and tag texts stay valid while their tag lives and is not changed; the
 *   text of kespXMLToString stays valid until the tag is rendered again or
 *   released. Texts given to the library are copied.
 *
 * Reading: XML 1.0 through pugixml, bytes taken as UTF-8 without any
 * transcoding (a UTF-8 byte order mark is skipped). The five predefined
 * entities and character references are decoded; other references stay as
 * written. Documents with a DOCTYPE are refused, so nothing is ever
 * expanded or fetched. Texts keep their white space and line ends as
 * written; a text of white space only is kept when it is the tag's only
 * content, else dropped (indentation). Attribute values have their white
 * space characters turned into spaces, as XML requires. Comments,
 * processing instructions and the declaration are dropped. Names are
 * reported as written, namespace prefixes included; xmlns attributes are
 * ordinary attributes. Repeated attributes are all delivered. Exactly one
 * root element is required, with no text beside it. Documents nested deeper than KESP_XML_MAX_DEPTH levels
 * are refused. Every failure gives a null root.
 *
 * Functions never fail by raising: on a null handle, a bad index or lack of
 * memory they return null or 0.
 */
#ifndef KESP_XML_H
#define KESP_XML_H

#include <stdint.h>

#if defined(_WIN32) && defined(KESPXML_STATIC)
/* Linked into another DLL (the Lua module carries its own copy). */
#  define KESPXML_API
#elif defined(_WIN32)
#  if defined(KESPXML_BUILDING)
#    define KESPXML_API __declspec(dllexport)
#  else
#    define KESPXML_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KESPXML_API __attribute__((visibility("default")))
#else
#  define KESPXML_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kespXMLTag* XMLTagHandle;
typedef struct kespXMLParser* XMLParserHandle;

/* Deepest nesting of tags that reading accepts; the root tag is level 1. */
#define KESP_XML_MAX_DEPTH 256

/* Reads a whole document from NUL-terminated text. Returns the root tag
 * (owned by the caller) or null when no document could be read. */
KESPXML_API XMLTagHandle kespXMLFromString(const char* text);

/* A parser collects a document from one or more buffers. */
KESPXML_API XMLParserHandle kespCreateXMLParser(void);

/* Appends length bytes at data to the parser's input. A NUL byte ends the
 * document as the parser sees it. With last != 0 this is the final piece:
 * the collected input is parsed and the input emptied; the root (or null)
 * replaces any root the parser still holds. With last == 0 the bytes are
 * only kept for later. Returns 1 when the bytes were taken (and, with
 * last != 0, a document was read), else 0. */
KESPXML_API int32_t kespParserXMLBuffer(XMLParserHandle parser, const char* data,
                                        int32_t length, int32_t last);

/* The root of the last document read, or null. With detach != 0 the root is
 * handed over to the caller and the parser forgets it; with detach == 0 the
 * parser keeps it and releases it on the next final piece or with itself. */
KESPXML_API XMLTagHandle kespGetParserXML(XMLParserHandle parser, int32_t detach);

/* Releases the parser and a root it still holds (never a detached one).
 * Returns 1, or 0 for a null parser. */
KESPXML_API int32_t kespDeleteXMLParser(XMLParserHandle parser);

/* The tag's name, as written in the document (namespace prefix included). */
KESPXML_API const char* kespGetXMLTagName(XMLTagHandle tag);

KESPXML_API int32_t kespGetXMLTagAttrCount(XMLTagHandle tag);
/* Name and value of attribute index (0 upward, document order); null for an
 * index outside 0 to count - 1. Repeated attributes are all delivered. */
KESPXML_API const char* kespGetXMLTagAttrName(XMLTagHandle tag, int32_t index);
KESPXML_API const char* kespGetXMLTagAttrValue(XMLTagHandle tag, int32_t index);

KESPXML_API int32_t kespGetXMLTagSubTagCount(XMLTagHandle tag);
/* Sub-tag index (0 upward); null for an index outside 0 to count - 1.
 * With detach == 0 the handle is borrowed; with detach != 0 the sub-tag is
 * taken out of its parent and belongs to the caller. */
KESPXML_API XMLTagHandle kespGetXMLTagSubTag(XMLTagHandle tag, int32_t index, int32_t detach);

/* The tag's text, or null when it has none. For a read tag this is all of
 * its own character data (text and CDATA sections, not that of sub-tags)
 * joined in document order, white space kept. */
KESPXML_API const char* kespGetXMLTagValue(XMLTagHandle tag);

/* A new free-standing tag with that name and nothing else, owned by the
 * caller; null for a null name. The name is checked only when rendered. */
KESPXML_API XMLTagHandle kespCreateXMLTag(const char* name);

/* The tag's text becomes a copy of text; a null text removes it.
 * Returns 1, or 0 for a null tag. */
KESPXML_API int32_t kespSetXMLTagValue(XMLTagHandle tag, const char* text);

/* Inserts child among parent's sub-tags at position (0 to the current
 * count; the count appends). From then on the child belongs to parent.
 * Returns 1; returns 0 and changes nothing (the caller keeps the child)
 * when a handle is null, the position is out of range, the child already
 * has a parent, or the child is parent itself or one of its ancestors. */
KESPXML_API int32_t kespAddXMLTagSubTag(XMLTagHandle parent, int32_t position,
                                        XMLTagHandle child);

/* Renders the tag and everything below it as XML text: UTF-8, no
 * declaration, no indentation or line breaks, empty tags as <a/>, the
 * tag's text before its sub-tags, special characters escaped. Returns null
 * for a null tag or when a tag or attribute name is not an XML name. */
KESPXML_API const char* kespXMLToString(XMLTagHandle tag);

/* Releases a tag that belongs to the caller, with everything below it.
 * Returns 1; returns 0 and releases nothing for a null tag or a tag that
 * still belongs to a parent. */
KESPXML_API int32_t kespDeleteXMLTag(XMLTagHandle tag);

#ifdef __cplusplus
}
#endif

#endif

/* Compiled as C: the header must be usable from C. Reads a document, checks
 * it through the accessors, builds a tree and renders it. Returns 0 when
 * all is well, else the number of the first failed step. */
#include "kespXML.h"

#include <string.h>

int kespxml_c_header_use(void) {
    XMLTagHandle root = kespXMLFromString("<a x=\"1\">t<b/></a>");
    if (root == NULL) return 1;
    if (strcmp(kespGetXMLTagName(root), "a") != 0) return 2;
    if (kespGetXMLTagAttrCount(root) != 1 || strcmp(kespGetXMLTagAttrValue(root, 0), "1") != 0) return 3;
    if (kespGetXMLTagSubTagCount(root) != 1) return 4;
    if (strcmp(kespGetXMLTagValue(root), "t") != 0) return 5;
    kespDeleteXMLTag(root);

    XMLTagHandle built = kespCreateXMLTag("r");
    XMLTagHandle child = kespCreateXMLTag("c");
    kespSetXMLTagValue(child, "1 < 2");
    if (kespAddXMLTagSubTag(built, kespGetXMLTagSubTagCount(built), child) != 1) return 6;
    const char* text = kespXMLToString(built);
    if (text == NULL || strcmp(text, "<r><c>1 &lt; 2</c></r>") != 0) return 7;
    kespDeleteXMLTag(built);
    return 0;
}

/* Built against an installed kespXML: reads an XML document given as the
 * argument and prints it rendered again. */
#include <kespXML.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    XMLTagHandle root = kespXMLFromString(argv[1]);
    if (root == NULL) return 1;
    puts(kespXMLToString(root));
    kespDeleteXMLTag(root);
    return 0;
}

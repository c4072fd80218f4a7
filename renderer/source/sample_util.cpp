// Helpers for reading UPnP XML documents.
#include "sample_util.h"

#include <cstring>

namespace {

// A malloc'd copy of the first child's text of `node`; the empty text when
// the first child is missing or is not text.
char* FirstChildText(IXML_Node* node) {
    const char* text = "";
    IXML_Node* child = ixmlNode_getFirstChild(node);
    if (child != nullptr) {
        const unsigned short type = ixmlNode_getNodeType(child);
        if (type == eTEXT_NODE || type == eCDATA_SECTION_NODE) {
            const char* value = ixmlNode_getNodeValue(child);
            if (value != nullptr) text = value;
        }
    }
    return strdup(text);
}

// First node of a list (null for none); frees the list.
IXML_Node* FirstOf(IXML_NodeList* list) {
    if (list == nullptr) return nullptr;
    IXML_Node* node = ixmlNodeList_item(list, 0);
    ixmlNodeList_free(list);
    return node;
}

}  // namespace

char* SampleUtil_GetFirstDocumentItem(IXML_Document* doc, const char* item) {
    if (doc == nullptr || item == nullptr) return nullptr;
    IXML_Node* node = FirstOf(ixmlDocument_getElementsByTagName(doc, const_cast<char*>(item)));
    return node != nullptr ? FirstChildText(node) : nullptr;
}

char* SampleUtil_GetFirstElementItem(IXML_Element* element, const char* item) {
    IXML_Element* found = SampleUtil_GetFirstElement(element, item);
    return found != nullptr ? FirstChildText(reinterpret_cast<IXML_Node*>(found)) : nullptr;
}

IXML_Element* SampleUtil_GetFirstElement(IXML_Element* element, const char* item) {
    if (element == nullptr || item == nullptr) return nullptr;
    IXML_Node* node = FirstOf(ixmlElement_getElementsByTagName(element, const_cast<char*>(item)));
    return reinterpret_cast<IXML_Element*>(node);
}

// Helpers for reading UPnP XML documents.
#include "sample_util.h"

#include <cstring>
#include <string>

namespace {

// The element's name as written in the document: "prefix:local" or "local".
bool NameIs(const xmlNode* node, const char* item) {
    const char* local = reinterpret_cast<const char*>(node->name);
    if (node->ns != nullptr && node->ns->prefix != nullptr) {
        const char* prefix = reinterpret_cast<const char*>(node->ns->prefix);
        const size_t n = std::strlen(prefix);
        return std::strncmp(item, prefix, n) == 0 && item[n] == ':' && std::strcmp(item + n + 1, local) == 0;
    }
    return std::strcmp(item, local) == 0;
}

// First element named `item` among the descendants of `node`, in document
// order. The walk is iterative: a deeply nested request must not exhaust the
// stack.
xmlNode* FindBelow(xmlNode* node, const char* item) {
    if (node == nullptr) return nullptr;
    xmlNode* current = node->children;
    while (current != nullptr) {
        if (current->type == XML_ELEMENT_NODE && NameIs(current, item)) return current;
        if (current->children != nullptr && current->type == XML_ELEMENT_NODE) {
            current = current->children;
            continue;
        }
        while (current != nullptr && current->next == nullptr) {
            current = current->parent;
            if (current == node) return nullptr;
        }
        if (current != nullptr) current = current->next;
    }
    return nullptr;
}

// A malloc'd copy of the first child's text of `node`; the empty text when
// the first child is missing or is not text.
char* FirstChildText(xmlNode* node) {
    const xmlNode* child = node->children;
    if (child != nullptr && (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
        return strdup(reinterpret_cast<const char*>(child->content));
    }
    return strdup("");
}

}  // namespace

char* SampleUtil_GetFirstDocumentItem(xmlDoc* doc, const char* item) {
    if (doc == nullptr || item == nullptr) return nullptr;
    xmlNode* node = FindBelow(reinterpret_cast<xmlNode*>(doc), item);
    return node != nullptr ? FirstChildText(node) : nullptr;
}

char* SampleUtil_GetFirstElementItem(xmlNode* element, const char* item) {
    xmlNode* found = SampleUtil_GetFirstElement(element, item);
    return found != nullptr ? FirstChildText(found) : nullptr;
}

xmlNode* SampleUtil_GetFirstElement(xmlNode* element, const char* item) {
    if (element == nullptr || item == nullptr) return nullptr;
    return FindBelow(element, item);
}

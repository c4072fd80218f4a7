#pragma once
// Small helpers for reading UPnP XML documents (libxml2 trees).
#include <cstdlib>
#include <memory>

#include <libxml/tree.h>

// The text of the first element named `item` (its name as written, prefix
// included) anywhere in `doc`, in document order: a malloc'd copy of its
// first child's text, the empty text when that element has no text child, or
// null when there is no such element (or no document). Free the result with
// free().
char* SampleUtil_GetFirstDocumentItem(xmlDoc* doc, const char* item);

// The same, searching below `element` only.
char* SampleUtil_GetFirstElementItem(xmlNode* element, const char* item);

// The first element named `item` below `element`, or null.
xmlNode* SampleUtil_GetFirstElement(xmlNode* element, const char* item);

struct SampleUtilFree {
    void operator()(char* p) const { std::free(p); }
};
// Owner of a text returned by the functions above.
using SampleUtilText = std::unique_ptr<char, SampleUtilFree>;

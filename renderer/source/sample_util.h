#pragma once
// Small helpers for reading UPnP XML documents.
#include <cstdlib>
#include <memory>

#include <ixml.h>

// The text of the first element named `item` anywhere in `doc`: a malloc'd
// copy of its first child's text, the empty text when that element has no
// text child, or null when there is no such element (or no document). Free
// the result with free().
char* SampleUtil_GetFirstDocumentItem(IXML_Document* doc, const char* item);

// The same, searching below `element` only.
char* SampleUtil_GetFirstElementItem(IXML_Element* element, const char* item);

// The first element named `item` below `element` (or in `doc`), or null.
IXML_Element* SampleUtil_GetFirstElement(IXML_Element* element, const char* item);

struct SampleUtilFree {
    void operator()(char* p) const { std::free(p); }
};
// Owner of a text returned by the functions above.
using SampleUtilText = std::unique_ptr<char, SampleUtilFree>;

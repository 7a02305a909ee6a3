// Broadsoft_Xsi_Document.h: the XML rules the XSI services share: the two
// namespaces, value elements (a text, or the nil form for an empty one),
// boolean texts, reading a child's text, answers that carry a document, and
// the request body of a document (the indented form, step 2, from column 0,
// no XML declaration).
// Thread: pure functions.
// Errors: only allocation throws.
#pragma once

#include "Broadsoft_Xsi_Shared.h"
#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Broadsoft::Xsi {

// The namespace BroadSoft publishes for XSI documents, and the W3C XML
// Schema instance namespace of nil elements.
inline constexpr const char kXsiNamespace[] = "http://schema.broadsoft.com/xsi";
inline constexpr const char kSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

// An element with the value as its text; an empty value gives an element
// without text carrying "xmlns:xs" (the schema instance namespace) and
// "xs:nil" = "true", in that order.
orv::auto_ptr<orv::xml::tree> makeValueElement(orv::string_const_ref name, orv::string_const_ref value);

// "true" and "false", ASCII case ignored, exact length: sets `out` and
// answers true. Any other text (also an empty one) leaves `out` alone.
bool parseBool(orv::string_const_ref text, bool& out) noexcept;
// Signed decimal text that fits an i32, nothing else: sets `out`.
bool parseNumber(orv::string_const_ref text, orv::i32& out) noexcept;

// The text of the first child named `name`; empty when there is none.
orv::string_const_ref childText(const orv::xml::tree& parent, orv::string_const_ref name) noexcept;

// The body as XML into `out`: true when it parses and its root is named
// exactly `root`.
bool readDocument(const orv::array<orv::u8>& body, orv::string_const_ref root, orv::xml::tree& out);

// A document as a request body.
orv::array<orv::u8> documentBody(const orv::xml::tree& document);

// An element named `root` with "xmlns" set to the XSI namespace.
orv::xml::tree xsiDocument(orv::string_const_ref root);

}  // namespace Broadsoft::Xsi

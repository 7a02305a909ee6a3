// orv_xml_namespace.h: namespace resolution over parsed trees. The parser
// and the tree keep names as written and treat "xmlns" attributes as
// ordinary attributes; code that recognises elements by namespace rather
// than by a peer's choice of prefix runs one of two passes
// (`orv::xml::tree::resolve_namespaces`, `orv::xml::tree::to_default_namespaces`,
// declared with the tree in orv_xml_tree.h):
//
// resolve_namespaces(root, table): every element and prefixed attribute name
//   whose prefix (or, for elements, the default namespace) is declared in
//   scope is rewritten through `table`, from namespace URI to the wanted
//   prefix: an empty prefix drops it ("x:a" -> "a"), another prefix replaces
//   it ("p:a"), and a URI the table lacks takes the prefix's place
//   ("urn:a:a"). Unprefixed attributes stay (the default namespace does not
//   apply to attributes). Declarations are removed; those of URIs the table
//   knows come back, after the remaining attributes and in document order,
//   as declarations of the mapped prefixes.
// to_default_namespaces(root): every element in a declared namespace loses
//   its prefix and carries an "xmlns" declaration wherever its namespace
//   differs from the nearest rewritten ancestor's; prefixed attributes keep
//   their prefixes and get declarations of their own where their namespace
//   differs from the element's (declarations are set in URI order).
//   Unprefixed attributes are in no namespace and are not collected, so they
//   can never replace an element's own "xmlns" declaration.
//
// A name's prefix is the part before its last ":". A name without ":" has no
// prefix; a name whose last ":" is its first byte is left unchanged by the
// first pass and counts as unprefixed in the second. Declarations: key
// "xmlns" (the default namespace) or "xmlns:" and the prefix ("xmlns:" alone
// declares the empty prefix), the value taken as written; a later one of the
// same prefix on one element replaces an earlier one. The prefix "xml" has no
// built-in meaning. Names whose prefix is declared nowhere are left as they are.
//
// Thread: a pass changes the tree in place on one thread.
// Errors: none of their own; allocation failures leave the tree partly
//   rewritten.
#pragma once

#include "orv_array_map.h"
#include "orv_array_ref.h"
#include "orv_small_string_map.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace orv::xml::hidden {

// The declarations of one element, chained to its ancestors' scopes while a
// pass walks the tree; built for every element, also for those without
// declarations.
class namespace_scope : noncopyable {
 public:
  namespace_scope(const namespace_scope* parent, const small_string_map& attributes);

  // The URI declared for the prefix here or in the nearest ancestor, or null.
  const string* lookup(string_const_ref prefix) const noexcept;

 private:
  const namespace_scope* parent_;
  array_map<string, string> declarations_;  // prefix -> URI
};

}  // namespace orv::xml::hidden

// Softphone_Mergeable.h: settings that several parties set (defaults,
// provisioning, external provisioning, the user, the SDK itself), kept as
// XML trees in which every setting is a child element of a container, and
// combined by the free functions below.
//
// A value that arrives from a source replaces the stored value of that name
// only when its source's priority is at least the priority recorded on the
// stored value (an equal priority: the newer wins), or when it carries a
// newer generation. Every merged element records its provenance in
// attributes, so later merges, removals and questions such as "did the user
// set this?" are answered from the tree alone:
//   source      name of the source that set the value
//   priority    that source's priority (decimal; absent or not a signed
//               32-bit whole number counts as 0)
//   generation  set by the documents; an incoming value whose generation is
//               greater than the stored one's, or that has one while the
//               stored value has none, wins whatever the priorities (not a
//               whole number counts as 0)
//   operation   "subnode-union": the incoming children join the stored
//               value's children instead of replacing them
//   key         with "subnode-union": the attribute by which children
//               match; absent, "@": children match by their text
//   id          the identifier of a record element (getId, setId)
// Children are found by element name and attributes by key, both exactly;
// the first match counts. A filter decides whether a node may be merged or
// removed at all.
//
// Depth: a node of more than `maxNodeLevels` levels (itself the first) is
// refused by every merge and left out by makeTaggedNode(): its container
// would pass the 256 levels the XML parser accepts (the stored document
// could not be read back), and copying it would recurse that deep.
// Joining children with "subnode-union" indexes the stored children's match
// values, so a join takes time linear in the number of children.
// Thread: reentrant; a tree must not be touched by another thread during a
//   call.
// Errors: nothing of their own; a refused or lost merge returns false and
//   leaves the target exactly as it was. Allocation failures throw "Out of
//   memory".
#pragma once

#include "orv_auto_ptr.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_tree.h"

namespace Softphone::Mergeable {

// Levels a merged node may have: one fewer than the parser's limit, for
// the container that holds it.
inline constexpr orv::i32 maxNodeLevels = orv::xml::tree_builder::max_depth - 1;

// Who sets a value, and how strongly.
struct Source {
  orv::stable_string name;
  orv::i32 priority = 0;

  // The sources of the system.
  static Source defaults();      // "default", 0
  static Source legacy();        // "legacy", 1
  static Source provisioning();  // "provisioning", 10
  static Source extProv();       // "extProv", 20
  static Source gui();           // "gui", 40
  static Source system();        // "system", 100

  friend bool operator==(const Source&, const Source&) = default;
};

namespace Filter {

// Decides per node whether it may be merged or removed. Callers own their
// filters; the merge functions only ask.
class Base {
 public:
  virtual ~Base() = default;
  virtual orv::auto_ptr<Base> clone() const = 0;
  virtual bool isAllowed(const orv::xml::tree& node) const = 0;
};

class AllAllowed final : public Base {
 public:
  orv::auto_ptr<Base> clone() const override;
  bool isAllowed(const orv::xml::tree& node) const override;
};

}  // namespace Filter

// Merges `node` into the target's first child of the node's name: appends a
// copy when there is none; otherwise the node wins by generation or by
// priority (see above), and then the stored child takes the node's text,
// its children (replaced, or joined with "subnode-union"), its "priority"
// and "source" (written empty when the node lacks them) and, when the
// generation decided, its "generation"; no other attribute changes. True
// when the node was taken. The filter is asked in every case.
bool merge(orv::xml::tree& target, const orv::xml::tree& node, const Filter::Base& filter);

// Adds "source" and "priority" of `source` where the node has no such
// attribute (present ones stay, even empty); returns the node.
orv::xml::tree tagNode(orv::xml::tree node, const Source& source);

// A new container with the container's name and attributes and a tagged
// copy of each child (its text is not copied, itself not tagged).
orv::xml::tree makeTaggedNode(const orv::xml::tree& container, const Source& source);

// merge() of every child of `node` in document order; the children are not
// tagged here.
void mergeChildren(orv::xml::tree& target, const orv::xml::tree& node, const Filter::Base& filter);

// merge() of a tagged element with that name and text.
bool mergeValue(orv::xml::tree& target, orv::stable_string name, orv::stable_string value, const Source& source,
                const Filter::Base& filter);

// merge() of a tagged copy of the node.
bool mergeNode(orv::xml::tree& target, const orv::xml::tree& node, const Source& source,
               const Filter::Base& filter);

// Rewrites a stored value in place without changing who set it: the
// target's first child of the node's name takes the node's text, attributes
// and children, then gets back its "source" and "priority" (written empty
// when it had none) and, when it had one, its "generation". Without such a
// child the tagged node is appended. No filter, no priority test. The node
// is consumed.
void replaceNode(orv::xml::tree& target, orv::xml::tree node, const Source& source);

// Removes every child of that name that the filter allows and whose
// priority is at most the source's.
void removeValue(orv::xml::tree& target, orv::string_const_ref name, const Source& source,
                 const Filter::Base& filter);

// The source recorded on the node's first child of that name, or a copy of
// `fallback` when there is none.
Source getSourceOf(const orv::xml::tree& node, orv::string_const_ref name, const Source& fallback);

// The node's "id" attribute (a shared empty value when absent).
const orv::stable_string& getId(const orv::xml::tree& node);
// Sets "id", appended after the other attributes when absent.
void setId(orv::xml::tree& node, orv::stable_string id);

// The text of the first child of that name, localized by its "value"
// children (Softphone_LocalizableText.h), its own text being the default.
orv::stable_string getLocalizedValue(const orv::xml::tree& node, orv::string_const_ref name);

}  // namespace Softphone::Mergeable

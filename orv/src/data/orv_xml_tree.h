// orv_xml_tree.h: `orv::xml::tree`, the system's general document type
// (settings, accounts, provisioning and configuration trees, presence and
// XCAP documents, push payloads, SIP messages held as trees), the observer
// that builds one from the parser (`orv::xml::tree_builder`), parsing a text,
// a byte source or a file into a tree, and merging trees. Writers are in orv_xml_writer.h, namespace
// passes in orv_xml_namespace.h.
//
// A tree is a simplified XML element: its name as written (prefix included),
// its attributes in document order (keys unique), its child elements in
// document order, and one text, its data: the element's own character data
// with white space trimmed at both ends, the text of children not included.
// Text between children is joined into the data, and where it stood is lost;
// comments, processing instructions and declarations are not kept.
// Names, data, keys and values are shared strings, so copying a tree copies
// its structure, never its text. A parse interns names and keys in the
// process-wide pool (the many equal names of documents and SIP messages
// share one block); equal data and values share a block within a document
// but stay out of the pool, as they rarely repeat across documents.
//
// Nesting is limited: the builder refuses an element deeper than
// `tree_builder::max_depth` (256) levels, so every parsed tree can be copied,
// compared, written and destroyed by recursion without exhausting the stack.
//
// Owns: a node owns its whole subtree (children are separately allocated and
//   owned by their parent; there are no parent pointers).
// Thread: thread-compatible; separate trees that share strings (a tree and
//   its copy) may be used on different threads.
// Errors: node allocation failure throws "Out of memory"; child arrays past
//   268435455 entries throw "Requested capacity too large". Parsing returns
//   false for malformed input and leaves the output untouched.
#pragma once

#include <utility>

#include "orv_array.h"
#include "orv_array_map.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_memory.h"
#include "orv_node_slab.h"
#include "orv_small_string_map.h"
#include "orv_stable_string.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_parser.h"

namespace orv {

class deserializer;
namespace filesystem2 {
class path;
}  // namespace filesystem2

namespace xml {
struct tree;
class tree_builder;
struct tree_deletion;
}  // namespace xml

// The child list of an XML element: owned nodes in document order. Names are
// compared exactly (length and bytes, prefix included). The pointers of the
// first two children live inside the list (most elements of a document or a
// SIP message have at most two); growth beyond follows the rule of
// orv::array (limit 268435455 entries).
template <>
class auto_ptr_array<xml::tree> : noncopyable {
 public:
  using items_type = inline_array<xml::tree*, 2>;

  auto_ptr_array() noexcept = default;
  auto_ptr_array(auto_ptr_array&& other) noexcept : noncopyable(), items_(std::move(other.items_)) {}
  auto_ptr_array& operator=(auto_ptr_array&& other) noexcept;
  // Deletes the children from the last to the first (inline for the empty
  // test: most nodes of a parsed tree are leaves).
  ~auto_ptr_array() {
    if (!items_.empty()) clear();
  }

  i32 size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  xml::tree* operator[](i32 index) const noexcept { return items_[index]; }
  xml::tree* const* begin() const noexcept { return items_.begin(); }
  xml::tree* const* end() const noexcept { return items_.end(); }
  void reserve(i32 n) { items_.reserve(n); }

  // Appending; each returns the new child. push_back(owned) takes the node
  // out of the owner (left empty; when the array cannot grow the owner keeps
  // it) and is the basis of the others.
  xml::tree& push_back(auto_ptr<xml::tree>&& owned);
  xml::tree& push_back(const xml::tree& node);  // a deep copy
  xml::tree& push_back(xml::tree&& node);       // takes the node's contents
  xml::tree& emplace_back();
  xml::tree& emplace_back(stable_string name);
  xml::tree& emplace_back(stable_string name, stable_string data);
  // Inserting before `index` (0..size()); later children move up one place.
  xml::tree& insert_at(i32 index, auto_ptr<xml::tree>&& owned);
  xml::tree& insert_at(i32 index, stable_string name);
  xml::tree& insert_at(i32 index, const xml::tree& node);

  // Removes the child at `index` and hands it over; later children move down.
  [[nodiscard]] auto_ptr<xml::tree> release_at(i32 index);
  // The same for the last child (the array must not be empty).
  [[nodiscard]] auto_ptr<xml::tree> release_last();
  // Deletes every child with that name, keeping the order of the others;
  // returns how many were deleted.
  i32 erase_named(string_const_ref name);
  // Deletes every child, the last first; the storage stays.
  void clear() noexcept;
  // Moves the child at `from` to `to`; the children between shift by one.
  void move_item(i32 to, i32 from) noexcept;

  // The index of the first child after `after` with that name, or -1;
  // after = -1 searches from the start.
  i32 find_next(string_const_ref name, i32 after = -1) const noexcept;
  // The first child named `second` of the first child named `first` (and so
  // on over three levels), or null.
  xml::tree* find_path2(string_const_ref first, string_const_ref second) const noexcept;
  xml::tree* find_path3(string_const_ref first, string_const_ref second, string_const_ref third) const noexcept;
  // The first child with that name whose attribute `key` exists and equals
  // `value` exactly, or null.
  xml::tree* find_with_attribute(string_const_ref name, string_const_ref key, string_const_ref value) const noexcept;

 private:
  // The builder hands a closed element its children in one step; a tree's
  // deletion walks the lists below without a call per list.
  friend class xml::tree_builder;
  friend struct xml::tree_deletion;

  items_type items_;
};

namespace xml {

// URI-to-prefix table of tree::resolve_namespaces().
using namespace_table = array_map<string, string>;

struct tree {
  stable_string name;
  stable_string data;
  auto_ptr_array<tree> children;
  small_string_map attributes;

  tree() noexcept = default;
  explicit tree(stable_string element_name) noexcept : name(std::move(element_name)) {}
  tree(stable_string element_name, stable_string element_data) noexcept
      : name(std::move(element_name)), data(std::move(element_data)) {}
  // Shares name, data and attribute strings; copies every child node.
  tree(const tree& other);
  // Takes everything; the source is left an empty node.
  tree(tree&& other) noexcept;
  tree& operator=(tree&& other) noexcept;
  tree& operator=(const tree& other);
  ~tree() = default;

  void swap(tree& other) noexcept;
  // A deep copy on the heap.
  auto_ptr<tree> clone() const;

  // Nodes come from node slabs: a parsed document's nodes share a few
  // chunks instead of an allocation each, and each is wiped when released.
  ORV_NODE_SLAB_ALLOCATED(tree)

  // A process-wide empty node: what read-only lookups return when they find
  // nothing, so that lookups chain without null checks.
  static const tree& empty();

  // The first child with that name, or empty().
  const tree& child(string_const_ref child_name) const noexcept;
  // The first child with that name, appended as an empty node when missing.
  tree& operator[](string_const_ref child_name);

  // Equal names and data, equal children in order, and equal attributes
  // position by position (attribute order matters).
  bool operator==(const tree& other) const noexcept;

  // Namespace passes (orv_xml_namespace.cpp): rewrite every prefix by the
  // URI it stands for, through a table from URI to the wanted prefix; and
  // rewrite the tree into default-namespace form.
  static void resolve_namespaces(tree& root, const namespace_table& prefixes);
  static void to_default_namespaces(tree& root);
};

// Lays `source` over `target`: a source without children sets the target's
// data; each source child is merged into the target's first child of that
// name (appended when missing), in order; each source attribute is set on
// the target.
void merge(tree& target, const tree& source);

// The observer that builds a tree. It serves one parse: after its root is
// set, further element ends are refused.
class tree_builder final : public observer {
 public:
  static constexpr i32 max_depth = 256;
  // Knows no entities beyond the built-in ones and wants references in
  // UTF-8 (the hooks are not overridden): the machine needs not ask.
  static constexpr bool resolves_builtin_references_only = true;

  tree_builder() noexcept = default;
  ~tree_builder() override;

  bool start_element(string_const_ref name) override;
  bool end_element() override;
  bool end_element_named(string_const_ref name) override;
  bool attribute(string_const_ref name, string_const_ref value) override;
  bool character(u8 byte) override;
  // A run of character data at once, as `character` byte by byte would
  // take it; returns how many bytes were taken (all, or 0 when no element
  // is open).
  [[gnu::always_inline]] i32 characters(const u8* bytes, i32 count) override {
    if (open_.empty()) return 0;
    // Most runs between elements are only indentation: skipped here,
    // without a call.
    const u8* p = bytes;
    const u8* const end = bytes + count;
    if (text_.size() <= text_starts_.back()) {
      while (p != end && is_trimmed_space(*p)) ++p;
    }
    if (p != end) text_.append(array_const_ref<char>(reinterpret_cast<const char*>(p), static_cast<i32>(end - p)));
    return count;
  }
  void reset() override;

  bool has_root() const noexcept { return static_cast<bool>(root_); }
  // Hands the completed root over (null before the root has closed).
  [[nodiscard]] auto_ptr<tree> take_root() noexcept;

 private:
  // The shared string of a name, from a small table of the names this
  // builder met (a document repeats few names many times) before the
  // process-wide pool.
  [[gnu::always_inline]] inline stable_string intern_name(string_const_ref name);
  // The shared string of a text or attribute value: a short one met twice
  // before in this document (a small table of recent ones), else a block of
  // its own. Values rarely repeat across documents, so they stay out of the
  // process-wide pool, where they would only push out the names.
  [[gnu::always_inline]] inline stable_string intern_value(string_const_ref value);

  // The classic character classification's white space (tab to CR,
  // space): wider than the parser's, so form feed and vertical tab are
  // trimmed from element texts too.
  static bool is_trimmed_space(u8 b) noexcept {
    return b <= ' ' && ((u64{1} << b) & ((u64{1} << ' ') | (u64{0x1F} << '\t'))) != 0;
  }

  static constexpr u32 kNameSlots = 64;
  static constexpr u32 kValueSlots = 128;
  static constexpr i32 kCachedValueLength = 24;
  // References taken on a cached name at a time, so that handing out its
  // copies costs no atomic operation each.
  static constexpr u32 kReservedCopies = 64;

  // What the tables key on: the length and the first and last eight bytes
  // (fewer for short texts), so a text of up to kWholeKey bytes is known by
  // its key alone and is found without reading its block.
  struct text_key {
    u64 head = 0;
    u64 tail = 0;
    i32 length = 0;
  };
  static constexpr i32 kWholeKey = 16;
  static text_key key_of(string_const_ref text) noexcept {
    const char* p = text.data();
    const i32 n = text.size();
    text_key key;
    key.length = n;
    if (n >= 8) {
      __builtin_memcpy(&key.head, p, 8);
      __builtin_memcpy(&key.tail, p + n - 8, 8);
    } else if (n >= 4) {
      u32 first = 0;
      u32 last = 0;
      __builtin_memcpy(&first, p, 4);
      __builtin_memcpy(&last, p + n - 4, 4);
      key.head = first;
      key.tail = last;
    } else if (n > 0) {
      // Every byte of a text of up to three.
      key.head = static_cast<u64>(static_cast<u8>(p[0])) << 16 | static_cast<u64>(static_cast<u8>(p[n / 2])) << 8 |
                 static_cast<u8>(p[n - 1]);
    }
    return key;
  }
  static u32 hash_of(const text_key& key) noexcept {
    const u64 mixed =
        (key.head * 0x9E3779B97F4A7C15ull) ^ (key.tail + static_cast<u64>(key.length)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<u32>(mixed >> 32) ^ static_cast<u32>(mixed);
  }
  // The slot's text (keyed `key`) is `text`.
  static bool holds(const text_key& key, const stable_string& held, const text_key& wanted,
                    string_const_ref text) noexcept;

  struct name_slot {
    stable_string name;
    text_key key;      // of the name
    u32 reserved = 0;  // references taken on the block and not yet handed out
  };
  // A value is kept for sharing from its second time on; the first time only
  // its hash is noted, so that values met once cost no extra reference.
  struct value_slot {
    stable_string value;
    text_key key;  // of the value
    u32 seen_hash = 0;
  };

  // Deletes the finished children still waiting in done_.
  void drop_done() noexcept;

  auto_ptr<tree> root_;
  auto_ptr_array<tree> open_;  // elements whose start tag has been read, innermost last
  // Closed elements whose parent is still open, in document order, owned
  // here: a parent takes its children at its end tag, into a child array of
  // exactly their number (no regrowth, no slack).
  array<tree*> done_;
  array<i32> child_starts_;  // per open element: where its children begin in done_
  array<i32> text_starts_;   // per open element: where its text begins in text_
  array<char> text_;         // character data of all open elements
  name_slot names_[kNameSlots];
  value_slot values_[kValueSlots];
};

// Parses the bytes of `text` into `out`. True when the root element was read
// completely; `out` then holds it (its old contents destroyed), otherwise it
// is untouched. `consumed`, when given, receives the bytes processed: up to
// and including the root's last ">" on success, up to and including the
// failing byte on an error, the whole length when the text ended before the
// root closed. Text after the root is not looked at. Exceptions from the
// buffers pass to the caller.
[[nodiscard]] bool parse(tree& out, string_const_ref text, u32* consumed = nullptr);
// Parses a byte source, read in pieces of up to 4096 bytes until a read
// returns 0: false as soon as the parser fails; once the root has closed the
// rest of the source is read and skipped; true at the end when a root was
// completed. Every exception raised while reading or parsing gives false.
[[nodiscard]] bool parse(tree& out, deserializer& source) noexcept;
// Parses a file opened as an existing file for reading, shared with other
// readers; false when it cannot be opened, otherwise as the source form.
[[nodiscard]] bool load_file(tree& out, const filesystem2::path& file) noexcept;

// The format engine's appender: "%{}" gives the compact form, "%{pretty}"
// the pretty form, "%{openxcap}" the pretty form without self-closed
// elements (orv_xml_writer.cpp).
void append_format_argument(string& out, const tree& value, string_const_ref option);

}  // namespace xml
}  // namespace orv

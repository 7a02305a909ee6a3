#include "orv_xml_tree.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "orv_check.h"
#include "orv_filesystem2_file.h"
#include "orv_path.h"
#include "orv_serializer.h"

namespace orv {

namespace {

template <class... Args>
auto_ptr<xml::tree> new_node(Args&&... args) {
  xml::tree* node = new (std::nothrow) xml::tree(std::forward<Args>(args)...);
  if (node == nullptr) throw_out_of_memory(ORV_HERE);
  return auto_ptr<xml::tree>(node);
}

// Appends a node made by a constructor that cannot throw, without an owner
// in between (a parse appends every node this way). The slot is made first
// and filled last: a failed growth throws before the node exists, and a
// failed allocation gives the slot back.
template <class... Args>
xml::tree& append_new_node(auto_ptr_array<xml::tree>::items_type& items, Args&&... args) {
  static_assert(std::is_nothrow_constructible_v<xml::tree, Args&&...>);
  items.push_back(nullptr);
  xml::tree*& slot = items.back();  // settled before the allocation's call
  xml::tree* const node = new (std::nothrow) xml::tree(std::forward<Args>(args)...);
  if (node == nullptr) {
    items.pop_back_n(1);
    throw_out_of_memory(ORV_HERE);
  }
  slot = node;
  return *node;
}

// Deleting a tree releases every node's name and attribute key, a few texts
// shared by thousands of nodes, and the short values shared within the
// document: one atomic step on a shared count each, waiting for the wipes'
// stores before it. While a tree is deleted (the outermost clear() of a
// child list and all those below it, on one thread) such references are
// taken over here instead, counted per block, and given back in one step per
// block when a slot is needed for another block or the outermost deletion
// ends. A reference that is the block's last frees the block at once,
// without an atomic step.
// Invariant: `count` references on `block` belong to the batch, no more.
class release_batch {
 public:
  release_batch() noexcept = default;
  release_batch(const release_batch&) = delete;
  release_batch& operator=(const release_batch&) = delete;
  // Walks only the slots taken: most deletions (a SIP message's tree, whose
  // names are immortal and values not shared) take none.
  ~release_batch() {
    for (u32 taken = taken_; taken != 0; taken &= taken - 1) give_back(slots_[__builtin_ctz(taken)]);
  }

  // Gives up the reference of `value`: taken over by the batch, or released
  // at once when it is the last. The value is left empty, so that its
  // destructor, inlined right after, has nothing left to check.
  void drop(stable_string& value) noexcept {
    const char* const block = value.data();
    // One load settles the common cases: the empty block (count 0), a last
    // reference (1) and an immortal block (all ones).
    const u32 count = __atomic_load_n(&hidden::header_of(block)->count, __ATOMIC_RELAXED);
    if (count - 2u < hidden::kImmortalCount - 2u) {
      ++slot_for(block).count;
    } else if (count == 1) {
      hidden::release_shared_block(block);
    }  // else the empty block or an immortal one: no reference to give up
    // The reference went above: the value is overwritten by the empty one
    // without being destroyed.
    ::new (static_cast<void*>(&value)) stable_string();
  }

  // The batch of this thread's deletion in progress, or null.
  static thread_local release_batch* current;

 private:
  static constexpr std::uintptr_t kSlots = 16;
  static constexpr std::uintptr_t kProbes = 4;
  struct held {
    const char* block;
    u32 count;
  };

  // The slot holding `block`, else a free one of the few it may take, else
  // the first of those, given back for it. Probing a few slots keeps the
  // handful of names of a document apart even where their addresses meet.
  // A slot once taken stays taken (given back only to hold the next block at
  // once): a block's probes never pass a free slot, so the first free one
  // ends the search.
  held& slot_for(const char* block) noexcept {
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(block) >> 4) * 0x9E3779B9u >> 8;
    for (std::uintptr_t i = 0; i < kProbes; ++i) {
      const std::uintptr_t at = (first + i) & (kSlots - 1);
      held& h = slots_[at];
      if ((taken_ & (1u << at)) == 0) {
        taken_ |= 1u << at;
        h = held{block, 0};
        return h;
      }
      if (h.block == block) return h;
    }
    held& out = slots_[first & (kSlots - 1)];
    give_back(out);
    out = held{block, 0};
    return out;
  }

  static void give_back(const held& h) noexcept {
    if (h.count != 0) hidden::release_shared_blocks(h.block, h.count);
  }

  // Slots whose bit is set in taken_ hold a block (and its count); the
  // others are not read, so a deletion that takes none writes none.
  u32 taken_ = 0;
  held slots_[kSlots];
};

thread_local release_batch* release_batch::current = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Child lists

auto_ptr_array<xml::tree>& auto_ptr_array<xml::tree>::operator=(auto_ptr_array&& other) noexcept {
  if (this != &other) {
    clear();
    items_ = std::move(other.items_);
  }
  return *this;
}

xml::tree& auto_ptr_array<xml::tree>::push_back(auto_ptr<xml::tree>&& owned) {
  items_.push_back(nullptr);
  items_.back() = owned.release();
  return *items_.back();
}

xml::tree& auto_ptr_array<xml::tree>::push_back(const xml::tree& node) {
  return push_back(new_node(node));
}

xml::tree& auto_ptr_array<xml::tree>::push_back(xml::tree&& node) {
  return append_new_node(items_, std::move(node));
}

xml::tree& auto_ptr_array<xml::tree>::emplace_back() {
  return append_new_node(items_);
}

xml::tree& auto_ptr_array<xml::tree>::emplace_back(stable_string name) {
  return append_new_node(items_, std::move(name));
}

xml::tree& auto_ptr_array<xml::tree>::emplace_back(stable_string name, stable_string data) {
  return append_new_node(items_, std::move(name), std::move(data));
}

xml::tree& auto_ptr_array<xml::tree>::insert_at(i32 index, auto_ptr<xml::tree>&& owned) {
  ORV_ASSERT(index >= 0 && index <= items_.size());
  items_.insert(index, nullptr);
  items_[index] = owned.release();
  return *items_[index];
}

xml::tree& auto_ptr_array<xml::tree>::insert_at(i32 index, stable_string name) {
  return insert_at(index, new_node(std::move(name)));
}

xml::tree& auto_ptr_array<xml::tree>::insert_at(i32 index, const xml::tree& node) {
  return insert_at(index, new_node(node));
}

auto_ptr<xml::tree> auto_ptr_array<xml::tree>::release_last() {
  ORV_ASSERT(!items_.empty());
  auto_ptr<xml::tree> taken(items_.back());
  items_.pop_back_n(1);
  return taken;
}

auto_ptr<xml::tree> auto_ptr_array<xml::tree>::release_at(i32 index) {
  ORV_ASSERT(index >= 0 && index < items_.size());
  auto_ptr<xml::tree> taken(items_[index]);
  items_.erase(index, 1);
  return taken;
}

i32 auto_ptr_array<xml::tree>::erase_named(string_const_ref name) {
  i32 kept = 0;
  const i32 n = items_.size();
  for (i32 i = 0; i < n; ++i) {
    xml::tree* child = items_[i];
    if (child->name.ref() == name) {
      delete child;
    } else {
      items_[kept++] = child;
    }
  }
  items_.pop_back_n(n - kept);
  return n - kept;
}

// What a tree's deletion needs of a child list's insides.
struct xml::tree_deletion {
  static auto_ptr_array<xml::tree>::items_type& items(auto_ptr_array<xml::tree>& list) noexcept { return list.items_; }
};

// A node is freed without its destructor once the members below hold
// nothing: a member added to the node must be given up there as well.
static_assert(sizeof(xml::tree) ==
              2 * sizeof(stable_string) + sizeof(auto_ptr_array<xml::tree>) + sizeof(small_string_map));

namespace {

// Fetches a node (its two cache lines).
void fetch_node(const xml::tree* node) noexcept {
  __builtin_prefetch(node);
  __builtin_prefetch(reinterpret_cast<const char*>(node) + sizeof(xml::tree) - 1);
}

// Where a value's count and length lie, in front of its text (reckoned as a
// number: the text pointer does not reach them).
const void* header_address(const stable_string& value) noexcept {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(value.data()) - sizeof(u64));
}

// Deletes the nodes of a child list, the last first, their shared references
// going to `batch`. Deleting a subtree is a chase of pointers into memory
// gone cold. While one child is deleted, the next one's node (fetched during
// the child before) has its child list and text fetched, and the node after
// it is fetched: two steps of the chain in flight at any time.
void delete_nodes(auto_ptr_array<xml::tree>::items_type& items, release_batch& batch) noexcept {
  // Where the pointers lie (inside the list or in its block) is settled
  // once: the releases below may write anywhere, as far as the compiler knows.
  xml::tree** const nodes = items.data();
  const i32 n = items.size();
  if (n > 0) fetch_node(nodes[n - 1]);
  for (i32 i = n; i-- > 0;) {
    if (i > 0) {
      const xml::tree* next = nodes[i - 1];
      if (!next->children.empty()) __builtin_prefetch(next->children.begin());
      __builtin_prefetch(header_address(next->data));
      if (i > 1) fetch_node(nodes[i - 2]);
    }
    xml::tree* const child = nodes[i];
    child->attributes.release_pairs([&batch](stable_string& text) { batch.drop(text); });
    batch.drop(child->name);
    batch.drop(child->data);
    auto_ptr_array<xml::tree>::items_type& below = xml::tree_deletion::items(child->children);
    if (!below.empty()) delete_nodes(below, batch);
    below.reset();
    // Every member now holds nothing: the slot is wiped and released without
    // the destructor, which would only check that again.
    ORV_ASSERT(child->name.empty() && child->data.empty() && child->attributes.empty() && child->children.empty());
    xml::tree::operator delete(child);
    nodes[i] = nullptr;
  }
  items.clear();
}

}  // namespace

void auto_ptr_array<xml::tree>::clear() noexcept {
  if (items_.empty()) return;
  if (release_batch* const running = release_batch::current) {
    delete_nodes(items_, *running);
    return;
  }
  release_batch batch;  // the outermost deletion: gives back at its end
  release_batch::current = &batch;
  delete_nodes(items_, batch);
  release_batch::current = nullptr;
}

void auto_ptr_array<xml::tree>::move_item(i32 to, i32 from) noexcept {
  ORV_ASSERT(to >= 0 && to < items_.size() && from >= 0 && from < items_.size());
  xml::tree* moving = items_[from];
  for (; from < to; ++from) items_[from] = items_[from + 1];
  for (; from > to; --from) items_[from] = items_[from - 1];
  items_[to] = moving;
}

i32 auto_ptr_array<xml::tree>::find_next(string_const_ref name, i32 after) const noexcept {
  xml::tree* const* const items = items_.data();
  const i32 n = items_.size();
  for (i32 i = after < -1 ? 0 : after + 1; i < n; ++i) {
    if (items[i]->name.ref() == name) return i;
  }
  return -1;
}

xml::tree* auto_ptr_array<xml::tree>::find_path2(string_const_ref first, string_const_ref second) const noexcept {
  const i32 at = find_next(first);
  if (at < 0) return nullptr;
  const auto_ptr_array& below = items_[at]->children;
  const i32 found = below.find_next(second);
  return found < 0 ? nullptr : below[found];
}

xml::tree* auto_ptr_array<xml::tree>::find_path3(string_const_ref first, string_const_ref second,
                                                 string_const_ref third) const noexcept {
  const xml::tree* middle = find_path2(first, second);
  if (middle == nullptr) return nullptr;
  const i32 found = middle->children.find_next(third);
  return found < 0 ? nullptr : middle->children[found];
}

xml::tree* auto_ptr_array<xml::tree>::find_with_attribute(string_const_ref name, string_const_ref key,
                                                          string_const_ref value) const noexcept {
  for (xml::tree* child : items_) {
    if (child->name.ref() != name) continue;
    const i32 at = child->attributes.find_index(key);
    if (at != child->attributes.size() && child->attributes.pair(at).value.ref() == value) return child;
  }
  return nullptr;
}

namespace xml {

// ---------------------------------------------------------------------------
// Nodes

tree::tree(const tree& other) : name(other.name), data(other.data), attributes(other.attributes) {
  children.reserve(other.children.size());
  for (const tree* child : other.children) children.push_back(*child);
}

tree::tree(tree&& other) noexcept
    : name(std::move(other.name)),
      data(std::move(other.data)),
      children(std::move(other.children)),
      attributes(std::move(other.attributes)) {}

tree& tree::operator=(tree&& other) noexcept {
  if (this != &other) {
    tree taken(std::move(other));
    swap(taken);
  }
  return *this;
}

tree& tree::operator=(const tree& other) {
  if (this != &other) {
    tree copy(other);
    swap(copy);
  }
  return *this;
}

void tree::swap(tree& other) noexcept {
  std::swap(name, other.name);
  std::swap(data, other.data);
  auto_ptr_array<tree> held(std::move(children));
  children = std::move(other.children);
  other.children = std::move(held);
  small_string_map held_attributes(std::move(attributes));
  attributes = std::move(other.attributes);
  other.attributes = std::move(held_attributes);
}

auto_ptr<tree> tree::clone() const {
  return new_node(*this);
}

const tree& tree::empty() {
  // Never destroyed: lookups may still return it while statics go at exit.
  static const tree* const node = new tree();
  return *node;
}

const tree& tree::child(string_const_ref child_name) const noexcept {
  const i32 at = children.find_next(child_name);
  return at < 0 ? empty() : *children[at];
}

tree& tree::operator[](string_const_ref child_name) {
  const i32 at = children.find_next(child_name);
  return at < 0 ? children.emplace_back(stable_string(child_name)) : *children[at];
}

bool tree::operator==(const tree& other) const noexcept {
  if (!(name == other.name) || !(data == other.data)) return false;
  if (children.size() != other.children.size() || attributes.size() != other.attributes.size()) return false;
  for (i32 i = 0; i < attributes.size(); ++i) {
    const small_string_map::entry& a = attributes.pair(i);
    const small_string_map::entry& b = other.attributes.pair(i);
    if (!(a.key == b.key) || !(a.value == b.value)) return false;
  }
  for (i32 i = 0; i < children.size(); ++i) {
    if (!(*children[i] == *other.children[i])) return false;
  }
  return true;
}

void merge(tree& target, const tree& source) {
  if (source.children.empty()) target.data = source.data;
  for (const tree* child : source.children) merge(target[child->name.ref()], *child);
  for (i32 i = 0; i < source.attributes.size(); ++i) {
    const small_string_map::entry& pair = source.attributes.pair(i);
    target.attributes[pair.key.ref()].value = pair.value;
  }
}

// ---------------------------------------------------------------------------
// Building from parser events

tree_builder::~tree_builder() {
  drop_done();
  for (name_slot& slot : names_) slot.name.release_reserved(slot.reserved);
}

void tree_builder::drop_done() noexcept {
  for (i32 i = done_.size(); i-- > 0;) delete done_[i];
  done_.clear();
}

bool tree_builder::holds(const text_key& key, const stable_string& held, const text_key& wanted,
                         string_const_ref text) noexcept {
  return key.head == wanted.head && key.tail == wanted.tail && key.length == wanted.length &&
         (wanted.length <= kWholeKey || hidden::same_bytes(held.data(), text.data(), text.size()));
}

stable_string tree_builder::intern_name(string_const_ref name) {
  const text_key key = key_of(name);
  name_slot& slot = names_[hash_of(key) & (kNameSlots - 1)];
  if (!holds(slot.key, slot.name, key, name)) {
    slot.name.release_reserved(slot.reserved);
    slot.reserved = 0;
    slot.key = text_key{};
    slot.name = stable_string(name);
    slot.key = key;
  }
  if (name.empty()) return stable_string();
  if (slot.reserved == 0) {
    slot.name.reserve_copies(kReservedCopies);
    slot.reserved = kReservedCopies;
  }
  --slot.reserved;
  return slot.name.reserved_copy();
}

stable_string tree_builder::intern_value(string_const_ref value) {
  if (value.empty()) return stable_string();
  // Long texts (free text, URIs, identifiers) hardly repeat even within a
  // document: they get their own block straight away.
  if (value.size() > kCachedValueLength) return stable_string::unpooled(value);
  const text_key key = key_of(value);
  const u32 hash = hash_of(key);
  value_slot& slot = values_[hash & (kValueSlots - 1)];
  if (holds(slot.key, slot.value, key, value)) return slot.value;
  if (slot.seen_hash != hash) {
    slot.seen_hash = hash;
    return stable_string::unpooled(value);
  }
  slot.key = text_key{};
  slot.value = stable_string::unpooled(value);
  slot.key = key;
  return slot.value;
}

bool tree_builder::start_element(string_const_ref name) {
  if (open_.size() >= max_depth) return false;
  // The slot is made first and filled last, so that no step after the
  // node's making can throw and leave it unowned.
  stable_string interned = intern_name(name);
  auto_ptr_array<tree>::items_type& open = open_.items_;
  open.push_back(nullptr);
  tree*& slot = open.back();
  tree* const node = new (std::nothrow) tree(std::move(interned));
  if (node == nullptr) {
    open.pop_back_n(1);
    throw_out_of_memory(ORV_HERE);
  }
  slot = node;
  child_starts_.push_back(done_.size());
  text_starts_.push_back(text_.size());
  return true;
}

bool tree_builder::attribute(string_const_ref name, string_const_ref value) {
  if (open_.empty()) return false;
  small_string_map& attributes = open_[open_.size() - 1]->attributes;
  const i32 at = attributes.find_index(name);
  if (at != attributes.size()) {
    attributes.pair(at).value = intern_value(value);
  } else {
    attributes.append(intern_name(name), intern_value(value));
  }
  return true;
}

bool tree_builder::character(u8 byte) {
  return characters(&byte, 1) == 1;
}

bool tree_builder::end_element_named(string_const_ref name) {
  if (open_.empty() || !hidden::same_short_text(open_[open_.size() - 1]->name.ref(), name)) return false;
  return end_element();
}

bool tree_builder::end_element() {
  if (root_ || open_.empty()) return false;
  // The node stays owned by open_ until it has been handed on, so that it is
  // deleted with the builder wherever a step throws.
  auto_ptr_array<tree>::items_type& open = open_.items_;
  tree* const node = open.back();
  const i32 start = text_starts_.back();
  i32 end = text_.size();
  while (end > start && is_trimmed_space(static_cast<u8>(text_[end - 1]))) --end;
  node->data = intern_value(string_const_ref(text_.data() + start, end - start));
  text_.pop_back_n(text_.size() - start);
  text_starts_.pop_back_n(1);
  const i32 first_child = child_starts_.back();
  const i32 child_count = done_.size() - first_child;
  if (child_count != 0) {
    // Reserved first (exactly their number), so the append cannot fail:
    // until it has run each child is owned by done_ alone.
    auto_ptr_array<tree>::items_type& items = node->children.items_;
    items.reserve(child_count);
    items.append(done_.data() + first_child, child_count);
    done_.pop_back_n(child_count);
  }
  child_starts_.pop_back_n(1);
  if (open.size() == 1) {
    root_ = auto_ptr<tree>(node);
  } else {
    done_.push_back(node);
  }
  open.pop_back_n(1);
  return true;
}

void tree_builder::reset() {
  root_.reset();
  drop_done();
  child_starts_.clear();
  open_.clear();
  text_starts_.clear();
  text_.clear();
}

auto_ptr<tree> tree_builder::take_root() noexcept {
  return std::move(root_);
}

// ---------------------------------------------------------------------------
// Parsing

bool parse(tree& out, string_const_ref text, u32* consumed) {
  tree_builder builder;
  detail::machine<tree_builder> machine(builder);
  const i32 used = machine.run(reinterpret_cast<const u8*>(text.data()), text.size());
  if (consumed != nullptr) *consumed = static_cast<u32>(used);
  if (machine.state() != detail::kRootClosed || !builder.has_root()) return false;
  auto_ptr<tree> root = builder.take_root();
  out.swap(*root);
  return true;
}

bool parse(tree& out, deserializer& source) noexcept {
  // The piece may hold secrets (account files): wiped however the parse ends.
  struct wiped_piece {
    u8 bytes[4096];
    ~wiped_piece() { orv::hidden::wipe(bytes, sizeof bytes); }
  };
  try {
    tree_builder builder;
    detail::machine<tree_builder> machine(builder);
    wiped_piece piece;
    for (;;) {
      const u64 n = source.read(array_ref<u8>(piece.bytes, static_cast<i32>(sizeof piece.bytes)));
      if (n == 0) break;
      const i32 count = n < sizeof piece.bytes ? static_cast<i32>(n) : static_cast<i32>(sizeof piece.bytes);
      if (machine.state() != detail::kRootClosed) {
        machine.run(piece.bytes, count);
        if (machine.state() == detail::kError) return false;
      }
    }
    if (!builder.has_root()) return false;
    auto_ptr<tree> root = builder.take_root();
    out.swap(*root);
    return true;
  } catch (...) {
    return false;
  }
}

bool load_file(tree& out, const filesystem2::path& file) noexcept {
  try {
    u32 code = 0;
    filesystem2::file::handle opened = filesystem2::file::open(
        file.to_wstring(),
        filesystem2::file::open_existing | filesystem2::file::read_access | filesystem2::file::share_read, code);
    if (code != 0) return false;
    filesystem2::file::deserializer_<filesystem2::file::handle&> source(opened);
    return parse(out, source);
  } catch (...) {
    return false;
  }
}
}  // namespace xml
}  // namespace orv

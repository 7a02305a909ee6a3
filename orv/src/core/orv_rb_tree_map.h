// orv_rb_tree_map.h: `orv::map<K, V>`, a red-black tree map (the SDK's
// account and call layers keep string-to-string maps in it).
// Nodes have no parent pointers: every walk keeps its path on an explicit
// stack of at most 62 nodes (a red-black tree of 2^31 nodes is at most 62
// deep), so nothing recurses, destruction of large maps included. Keys
// compare with `orv::default_compare_functor` (unsigned bytes, shorter first).
// The algorithms live in a type-erased core (orv_rb_tree_map.cpp); the
// template only creates, compares and destroys its nodes.
// Owns: its nodes.
// Thread: thread-compatible.
// Errors: at() on a missing key throws `orv::general_exception`
//   "this->_tree.find(key)"; node allocation raises std::bad_alloc, leaving
//   the map unchanged.
#pragma once

#include <utility>

#include "orv_check.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

namespace hidden {

// Field order: left, right, colour, then the node's key and value.
struct rb_node {
  rb_node* left = nullptr;
  rb_node* right = nullptr;
  u32 colour = 0;  // 1 black, 0 red
};

class rb_tree_core {
 public:
  static constexpr i32 kMaxDepth = 62;

  // key against the node's key: -1, 0 or 1.
  using compare_fn = i8 (*)(const void* key, const rb_node* node) noexcept;
  // Makes a new node for the key being inserted (may throw).
  using make_fn = rb_node* (*)(const void* key, void* context);
  using clone_fn = rb_node* (*)(const rb_node* source);
  using destroy_fn = void (*)(rb_node* node) noexcept;

  rb_node* find(const void* key, compare_fn compare) const noexcept;
  // The node holding the key: an existing one (inserted = false) or a new
  // one made by `make` and balanced in.
  rb_node* insert(const void* key, compare_fn compare, make_fn make, void* context, bool& inserted);
  // Node-for-node copy of `source` (same shape and colours) into this empty
  // tree; on failure the nodes copied so far are destroyed.
  void copy_from(const rb_tree_core& source, clone_fn clone, destroy_fn destroy);
  // Destroys every node, children before parents, without recursion.
  void destroy_all(destroy_fn destroy) noexcept;

  // Checks the red-black rules; the number of black nodes on every path from
  // the root to a leaf, or -1 when a rule is broken. For tests.
  i32 black_height() const noexcept;
  i32 depth() const noexcept;

  rb_node* root_ = nullptr;
  i32 count_ = 0;
};

// In-order walk with an explicit stack.
class rb_walk {
 public:
  explicit rb_walk(rb_node* root) noexcept { descend(root); }
  rb_node* current() const noexcept { return depth_ > 0 ? stack_[depth_ - 1] : nullptr; }
  void next() noexcept {
    rb_node* n = stack_[--depth_];
    descend(n->right);
  }

 private:
  void descend(rb_node* n) noexcept {
    while (n != nullptr) {
      stack_[depth_++] = n;
      n = n->left;
    }
  }
  rb_node* stack_[rb_tree_core::kMaxDepth + 2];
  i32 depth_ = 0;
};

}  // namespace hidden

template <class K, class V>
class map {
 public:
  struct node : hidden::rb_node {
    K key;
    V value;
  };

  map() noexcept = default;
  map(const map& other) { tree_.copy_from(other.tree_, &clone, &destroy); }
  map(map&& other) noexcept : tree_(other.tree_) { other.tree_ = hidden::rb_tree_core(); }
  map& operator=(const map& other) {
    if (this != &other) {
      map copy(other);
      swap(copy);
    }
    return *this;
  }
  map& operator=(map&& other) noexcept {
    if (this != &other) {
      tree_.destroy_all(&destroy);
      tree_ = other.tree_;
      other.tree_ = hidden::rb_tree_core();
    }
    return *this;
  }
  ~map() { tree_.destroy_all(&destroy); }

  i32 size() const noexcept { return tree_.count_; }
  bool empty() const noexcept { return tree_.count_ == 0; }
  void swap(map& other) noexcept { std::swap(tree_, other.tree_); }

  template <class Q>
  V* find(const Q& key) noexcept {
    node* n = static_cast<node*>(tree_.find(&key, &compare<Q>));
    return n != nullptr ? &n->value : nullptr;
  }
  template <class Q>
  const V* find(const Q& key) const noexcept {
    const node* n = static_cast<const node*>(tree_.find(&key, &compare<Q>));
    return n != nullptr ? &n->value : nullptr;
  }

  // The value of a key; {key, V()} is inserted first when absent.
  template <class Q>
  V& operator[](const Q& key) {
    bool inserted;
    return static_cast<node*>(tree_.insert(&key, &compare<Q>, &make_empty<Q>, nullptr, inserted))->value;
  }

  // Inserts {copy of key, copy of value} unless the key is present; reports
  // the stored pair through `stored` in both cases.
  template <class Q>
  bool insert(const Q& key, const V& value, node** stored = nullptr) {
    bool inserted;
    node* n = static_cast<node*>(tree_.insert(&key, &compare<Q>, &make_with<Q>, const_cast<V*>(&value), inserted));
    if (stored != nullptr) *stored = n;
    return inserted;
  }

  template <class Q>
  V& at(const Q& key) {
    V* value = find(key);
    throw_if(value == nullptr, "this->_tree.find(key)", ORV_HERE);
    return *value;
  }
  template <class Q>
  const V& at(const Q& key) const {
    const V* value = find(key);
    throw_if(value == nullptr, "this->_tree.find(key)", ORV_HERE);
    return *value;
  }

  // Visits the pairs in key order: f(const K&, V&).
  template <class F>
  void for_each(F&& f) const {
    for (hidden::rb_walk walk(tree_.root_); walk.current() != nullptr; walk.next()) {
      node* n = static_cast<node*>(walk.current());
      f(static_cast<const K&>(n->key), n->value);
    }
  }

  // For tests: the red-black checks of the core.
  const hidden::rb_tree_core& tree() const noexcept { return tree_; }

 private:
  template <class Q>
  static i8 compare(const void* key, const hidden::rb_node* n) noexcept {
    return default_compare_functor::compare(*static_cast<const Q*>(key), static_cast<const node*>(n)->key);
  }
  template <class Q>
  static hidden::rb_node* make_empty(const void* key, void*) {
    return new node{{}, K(*static_cast<const Q*>(key)), V()};
  }
  template <class Q>
  static hidden::rb_node* make_with(const void* key, void* value) {
    return new node{{}, K(*static_cast<const Q*>(key)), V(*static_cast<const V*>(value))};
  }
  static hidden::rb_node* clone(const hidden::rb_node* source) {
    const node* s = static_cast<const node*>(source);
    node* copy = new node{{}, s->key, s->value};
    copy->colour = s->colour;
    return copy;
  }
  static void destroy(hidden::rb_node* n) noexcept { delete static_cast<node*>(n); }

  hidden::rb_tree_core tree_;
};

}  // namespace orv

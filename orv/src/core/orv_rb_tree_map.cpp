/*
 * Searches, grows, copies, tears down and checks a red-black tree without knowing its node type:
 * callers pass functions that compare, make, clone and destroy nodes. Insertion records its
 * descent in an array, then walks that array back up to rebalance, while copying and checking keep
 * pending nodes on a stack. Insertion and lookup must order keys the same way, or a stored key
 * sits where the search does not go.
 */
#include "orv_rb_tree_map.h"

namespace orv::hidden {
namespace {

constexpr u32 kRed = 0;
constexpr u32 kBlack = 1;

// A missing child counts as black, so links can be passed in without a null check.
bool is_red(const rb_node* n) noexcept {
  return n != nullptr && n->colour == kRed;
}

// Replaces the link from `parent` (or the root) to `old_child` by `child`.
void relink(rb_tree_core& tree, rb_node* parent, rb_node* old_child, rb_node* child) noexcept {
  if (parent == nullptr) {
    tree.root_ = child;
  } else if (parent->left == old_child) {
    parent->left = child;
  } else {
    parent->right = child;
  }
}

}  // namespace

rb_node* rb_tree_core::find(const void* key, compare_fn compare) const noexcept {
  rb_node* n = root_;
  while (n != nullptr) {
    const i8 c = compare(key, n);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

rb_node* rb_tree_core::insert(const void* key, compare_fn compare, make_fn make, void* context, bool& inserted) {
  // path[0] is null (the root's parent); path[1..top] the visited nodes.
  rb_node* path[kMaxDepth + 2];
  i32 top = 0;
  path[0] = nullptr;
  rb_node* n = root_;
  // Keeps the last comparison, which later picks the side the new node hangs on.
  i8 side = 0;
  while (n != nullptr) {
    side = compare(key, n);
    if (side == 0) {
      inserted = false;
      return n;
    }
    if (top >= kMaxDepth) throw_capacity_too_large(ORV_HERE);  // unreachable below 2^31 nodes
    path[++top] = n;
    n = side < 0 ? n->left : n->right;
  }
  // Runs before any link changes, so a throw here leaves the tree as it was.
  rb_node* const fresh = make(key, context);
  fresh->left = nullptr;
  fresh->right = nullptr;
  fresh->colour = kRed;
  rb_node* parent = path[top];
  if (parent == nullptr) {
    root_ = fresh;
  } else if (side < 0) {
    parent->left = fresh;
  } else {
    parent->right = fresh;
  }

  // Fix-up: N red with a red parent P; G is P's parent, U P's sibling.
  rb_node* child = fresh;
  i32 at = top;  // index of P in path
  while (at > 0 && is_red(path[at])) {
    rb_node* p = path[at];
    rb_node* g = path[at - 1];  // exists: a red node is never the root
    rb_node* u = g->left == p ? g->right : g->left;
    if (is_red(u)) {
      p->colour = kBlack;
      u->colour = kBlack;
      g->colour = kRed;
      // G, now red, may clash with its own parent, so it becomes the new N. With P at path[3] and
      // G at path[2], the next P is path[1].
      child = g;
      at -= 2;
      continue;
    }
    if (g->left == p) {
      // With G 30, P 10 and N 20, this puts 20 above 10; after the swap p is 20, and the rotation
      // at G leaves 20 over 10 and 30.
      if (p->right == child) {  // inner child: rotate left at P
        p->right = child->left;
        child->left = p;
        g->left = child;
        std::swap(p, child);
      }
      g->left = p->right;  // rotate right at G
      p->right = g;
    } else {
      if (p->left == child) {  // inner child: rotate right at P
        p->left = child->right;
        child->right = p;
        g->right = child;
        std::swap(p, child);
      }
      g->right = p->left;  // rotate left at G
      p->left = g;
    }
    // The node above still links to G, which is how relink finds the side; path[0] is null and
    // stands for the root link.
    relink(*this, path[at - 2 >= 0 ? at - 2 : 0], g, p);
    p->colour = kBlack;
    g->colour = kRed;
    break;
  }
  // Recolouring may have reddened the root; blackening it adds one to every path alike.
  root_->colour = kBlack;
  ++count_;
  inserted = true;
  return fresh;
}

void rb_tree_core::copy_from(const rb_tree_core& source, clone_fn clone, destroy_fn destroy) {
  struct pending {
    const rb_node* from;
    rb_node** link;
  };
  // Pre-order, left before right; pending right subtrees wait on the stack.
  pending stack[kMaxDepth + 2];
  i32 depth = 0;
  // Built aside, so this tree's fields change only once every clone has succeeded.
  rb_tree_core copy;
  if (source.root_ != nullptr) stack[depth++] = {source.root_, &copy.root_};
  try {
    while (depth > 0) {
      const pending item = stack[--depth];
      rb_node* made = clone(item.from);
      // Cleared before the node is attached, so that after a later throw destroy_all meets only
      // null or finished links.
      made->left = nullptr;
      made->right = nullptr;
      *item.link = made;
      ++copy.count_;
      if (item.from->right != nullptr) stack[depth++] = {item.from->right, &made->right};
      if (item.from->left != nullptr) stack[depth++] = {item.from->left, &made->left};
    }
  } catch (...) {
    copy.destroy_all(destroy);
    throw;
  }
  root_ = copy.root_;
  count_ = copy.count_;
}

void rb_tree_core::destroy_all(destroy_fn destroy) noexcept {
  rb_node* parents[kMaxDepth + 2];
  i32 depth = 0;
  rb_node* n = root_;
  while (n != nullptr) {
    if (n->left != nullptr) {
      parents[depth++] = n;
      n = n->left;
    } else if (n->right != nullptr) {
      parents[depth++] = n;
      n = n->right;
    } else {
      rb_node* parent = depth > 0 ? parents[--depth] : nullptr;
      if (parent != nullptr) {
        // Unlinking the leaf first makes the parent, when revisited, turn to its other child or
        // become a leaf itself.
        if (parent->left == n) {
          parent->left = nullptr;
        } else {
          parent->right = nullptr;
        }
      }
      destroy(n);
      --count_;
      n = parent;
    }
  }
  root_ = nullptr;
  count_ = 0;
}

i32 rb_tree_core::black_height() const noexcept {
  if (is_red(root_)) return -1;
  // Walk every node with its count of black nodes from the root.
  struct item {
    const rb_node* n;
    i32 blacks;
  };
  item stack[2 * kMaxDepth + 4];
  i32 depth = 0;
  // The first null link reached sets the height and every other must match it: a black root with
  // two red children gives 1, an empty tree 0. Key order is not examined.
  i32 height = -2;  // unknown yet
  stack[depth++] = {root_, 0};
  while (depth > 0) {
    const item it = stack[--depth];
    if (it.n == nullptr) {
      if (height == -2) height = it.blacks;
      if (height != it.blacks) return -1;
      continue;
    }
    if (is_red(it.n) && (is_red(it.n->left) || is_red(it.n->right))) return -1;
    const i32 blacks = it.blacks + (it.n->colour == kBlack ? 1 : 0);
    // Gives up on a tree too lopsided for the stack instead of writing past its end.
    if (depth + 2 > 2 * kMaxDepth + 4) return -1;
    stack[depth++] = {it.n->right, blacks};
    stack[depth++] = {it.n->left, blacks};
  }
  return height < 0 ? 0 : height;
}

i32 rb_tree_core::depth() const noexcept {
  struct item {
    const rb_node* n;
    i32 level;
  };
  item stack[2 * kMaxDepth + 4];
  i32 top = 0;
  i32 deepest = 0;
  // Levels count nodes, so a lone root gives 1 and an empty tree 0.
  if (root_ != nullptr) stack[top++] = {root_, 1};
  while (top > 0) {
    const item it = stack[--top];
    if (it.level > deepest) deepest = it.level;
    if (it.n->right != nullptr) stack[top++] = {it.n->right, it.level + 1};
    if (it.n->left != nullptr) stack[top++] = {it.n->left, it.level + 1};
  }
  return deepest;
}

}  // namespace orv::hidden

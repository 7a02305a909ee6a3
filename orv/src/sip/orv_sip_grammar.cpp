#include "orv_sip_grammar.h"

#include <utility>

namespace orv::network::sip::grammar {

reader::reader(const tables& automaton, u32 start_state) : tables_(&automaton), start_state_(start_state) {
  stack_.push_back(stack_entry{0, start_state_});
}

void reader::reset() noexcept {
  stack_.clear();
  // Never grows: the array held at least one entry since construction.
  stack_.push_back(stack_entry{0, start_state_});
  nodes_.clear();
  status_ = running;
}

void reader::feed(u32 position, u32 character) {
  if (status_ != running) {
    if (status_ == accepted && character != end_mark) status_ = failed;
    return;
  }
  if (character < 256) {
    step(position, tables_->byte_classes[character]);
  } else if (character == end_mark) {
    step(position, tables_->end_class);
  } else {
    status_ = failed;
  }
}

void reader::feed_text(u32 position, string_const_ref text) {
  if (status_ != running) {
    if (status_ == accepted && !text.empty()) status_ = failed;
    return;
  }
  // Room for a text of plain shifts and a node or two per byte, so that
  // the steps rarely grow the arrays.
  stack_.reserve(stack_.size() + text.size() + 8);
  nodes_.reserve(nodes_.size() + 2 * text.size() + 8);
  const u8* classes = tables_->byte_classes;
  const u8* bytes = reinterpret_cast<const u8*>(text.data());
  for (i32 i = 0; i < text.size() && status_ == running; ++i) step(position + static_cast<u32>(i), classes[bytes[i]]);
}

inline void reader::step(u32 position, u32 byte_class) {
  const tables& t = *tables_;
  u32 state = stack_.back().state;
  // Reduce until the character is shifted, accepted or refused. Reductions
  // cannot loop: the automaton is LALR(1) without conflicts, so every
  // reduction on one lookahead leads closer to its shift, accept or error.
  for (;;) {
    const i32 action = t.actions[state * t.class_count + byte_class];
    if (action > 0) {
      if (action == tables::accept_action) {
        status_ = accepted;
      } else {
        state = static_cast<u32>(action - 1);
        stack_.push_back(stack_entry{position, state});
      }
      return;
    }
    if (action == 0) {
      status_ = failed;
      return;
    }
    const production p = t.productions[-action - 1];
    i32 size = stack_.size();
    u32 begin = position;
    if (p.symbols != 0) {
      size -= p.symbols;
      begin = stack_[size].begin;
      stack_.pop_back_n(p.symbols);
    }
    state = t.gotos[stack_[size - 1].state * t.rule_count + p.rule];
    nodes_.push_back(node{begin, position, p.rule, p.children, nullptr, nullptr});
    stack_.push_back(stack_entry{begin, state});
  }
}

void reader::take_result(array<node>& out) {
  out.clear();
  if (status_ == accepted) {
    // Hand the nodes over and keep the caller's old storage for the next text.
    std::swap(out, nodes_);
    // Link in completion order. The nodes still waiting for their parent form
    // a stack threaded through next_sibling; a node with c children takes the
    // top c of them, which come off last child first.
    node* pending = nullptr;
    for (node& n : out) {
      const node* next = nullptr;
      for (u32 i = 0; i < n.child_count; ++i) {
        node* child = pending;
        pending = const_cast<node*>(child->next_sibling);
        child->next_sibling = next;
        next = child;
      }
      n.first_child = next;
      n.next_sibling = pending;
      pending = &n;
    }
  }
  reset();
}

bool is_consistent_tree(array_const_ref<node> nodes, u32 text_size) noexcept {
  if (nodes.empty()) return false;
  const node& root = nodes[nodes.size() - 1];
  if (root.begin != 0 || root.end != text_size || root.next_sibling != nullptr) return false;
  u64 children = 0;
  for (const node& n : nodes) {
    if (n.begin > n.end) return false;
    u32 count = 0;
    u32 at = n.begin;
    for (const node* c = n.first_child; c != nullptr; c = c->next_sibling) {
      if (c < nodes.begin() || c >= &n || c->begin < at || c->end > n.end) return false;
      at = c->end;
      if (++count > n.child_count) return false;
    }
    if (count != n.child_count) return false;
    children += count;
  }
  return children + 1 == static_cast<u64>(nodes.size());
}

void sip_uri_reader::feed(u32 position, u32 character) {
  with_user_.feed(position, character);
  without_user_.feed(position, character);
}

// Feeding each reader on its own to its first failure gives what feeding
// both byte by byte gives: a failed reader ignores the rest, and the pair
// stops only when both have failed.
void sip_uri_reader::feed_text(u32 position, string_const_ref text) {
  with_user_.feed_text(position, text);
  without_user_.feed_text(position, text);
}

u32 sip_uri_reader::status() const noexcept {
  const u32 a = with_user_.status();
  const u32 b = without_user_.status();
  if (a == failed && b == failed) return failed;
  if (a != running && b != running) return accepted;
  return running;
}

void sip_uri_reader::take_result(array<node>& out) {
  if (with_user_.status() == accepted) {
    with_user_.take_result(out);
    without_user_.reset();
  } else {
    without_user_.take_result(out);
    with_user_.reset();
  }
}

void sip_uri_reader::reset() noexcept {
  with_user_.reset();
  without_user_.reset();
}

}  // namespace orv::network::sip::grammar

// orv_sip_grammar.h: the SIP grammar readers, table-driven LR push parsers
// whose terminals are single bytes. A caller feeds a text one byte at a time
// and then the end mark; the reader fails at the first byte that cannot
// continue a sentence of its grammar, or accepts and yields a parse tree in
// which every node covers a span of the text. Callers read spans out of the
// tree by the rules the nodes stand for.
//
// The grammars (name-addr values, Via values, SIP/SIPS URIs and tel URIs)
// are written in orv_sip_grammar.txt; tools/gen_sip_grammar_tables.py
// derives their LALR(1) automata into orv_sip_grammar_tables.h/.cpp, which
// also hold the rule enums (`name_addr::rule`, `via::rule`, `sip_uri::rule`,
// `tel_uri::rule`). Another grammar joins by a block in the grammar file and
// a reader class here.
//
// Calling protocol (what `read` does): feed the bytes in order with their
// positions; stop at the first byte after which `status()` is not `running`
// (the text is rejected); otherwise feed the end mark at position size();
// then take the result. A non-empty result means the whole text is a
// sentence of the grammar.
//
// The parse tree: one node per completed rule, in completion order (children
// before their parent), the root last. A node spans [begin, end) of the
// text; an empty alternative gives an empty span at the position where it
// was recognised. Its children are the rules of the completed alternative in
// order (terminals have no nodes), so which alternative matched shows in the
// number and rules of the children. Lists are right-recursive: a list node
// has the first element and the rest of the list as children.
//
// Owns: the reader its stack and node list; `take_result` moves the nodes
//   into the caller's array. Node links point into that array: they stay
//   valid while the array is neither changed nor destroyed (moving the
//   array object keeps them).
// Growth: stack and node list grow with the text (each byte adds at most a
//   few entries and nodes); what bounds them is the length of the text, which
//   the SIP message reader limits.
// Thread: a reader is used by one thread at a time; the tables are constant.
// Errors: rejection is the status, not an error; growth failures throw like
//   `orv::array`.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_sip_grammar_tables.h"
#include "orv_types.h"

namespace orv::network::sip::grammar {

// How the callers of the readers (URIs, name-addr and Via values) read a
// text: `fast_first` tries a hand-written scanner for the common shapes and
// hands every text it is not sure of to the grammar reader; `grammar_only`
// runs the grammar reader alone. Both give the same result for every text;
// tests and fuzz targets compare them.
enum class read_path : u8 { fast_first, grammar_only };

// The character value that follows the last byte.
inline constexpr u32 end_mark = 0xFFFFFFFE;

// Values of `status()`.
inline constexpr u32 running = 0;
inline constexpr u32 accepted = 1;
inline constexpr u32 failed = 2;

// One alternative of a rule: the rule, its symbols (rules and terminals
// alike) and how many of them are rules.
struct production {
  u16 rule;
  u8 symbols;
  u8 children;
};

// The automaton of one grammar (generated). Actions: one row per state, one
// column per byte class (the end mark's class last); 0 is an error, v > 0
// shifts into state v - 1, v < 0 reduces production -v - 1, `accept_action`
// accepts. Gotos: one row per state, one column per rule; 0 for none.
struct tables {
  const u8* byte_classes;  // 256 entries
  u32 end_class;
  u32 class_count;
  u32 rule_count;
  const i16* actions;
  const u16* gotos;
  const production* productions;
  const char* const* rule_names;  // the rules as the grammar file names them

  static constexpr i16 accept_action = 0x7FFF;
};

struct node {
  u32 begin;
  u32 end;
  u32 rule;
  u32 child_count;
  const node* first_child;   // null without children
  const node* next_sibling;  // null for the last child and the root

  // The text the node spans; `text` is the text that was read.
  string_const_ref span(string_const_ref text) const noexcept {
    return text.sub(static_cast<i32>(begin), static_cast<i32>(end - begin));
  }
  template <class Rule>
  bool is(Rule wanted) const noexcept {
    return rule == static_cast<u32>(wanted);
  }
  // The first child standing for `wanted`, or null.
  template <class Rule>
  const node* child(Rule wanted) const noexcept {
    for (const node* c = first_child; c != nullptr; c = c->next_sibling) {
      if (c->is(wanted)) return c;
    }
    return nullptr;
  }
};

// The engine: one automaton from one start state.
class reader {
 public:
  // One step: `character` is a byte (0-255) or `end_mark`, `position` its
  // index in the text (the text's length for the end mark). Once failed, the
  // reader ignores all input; once accepted, it stays accepted on a repeated
  // end mark and fails on any other input.
  void feed(u32 position, u32 character);
  // Feeds the bytes of `text` at positions from `position` on, stopping at
  // the first byte after which the status is not `running`: the same as
  // `feed` byte by byte, in one call.
  void feed_text(u32 position, string_const_ref text);
  // `running`, `accepted` or `failed`.
  u32 status() const noexcept { return status_; }
  // When accepted: links the nodes into a tree and moves them into `out`
  // (the root is out.back()). Otherwise `out` is emptied. Either way the
  // reader returns to its initial state.
  void take_result(array<node>& out);
  // Back to the initial state, discarding what was read.
  void reset() noexcept;

  // The grammar's rule names, for diagnostics.
  const char* rule_name(u32 rule) const noexcept { return tables_->rule_names[rule]; }

 protected:
  reader(const tables& automaton, u32 start_state);

 private:
  // Shifts, reduces or refuses one character of `byte_class`.
  void step(u32 position, u32 byte_class);

  struct stack_entry {
    u32 begin;  // where the symbol's span starts
    u32 state;  // the automaton state reached after it
  };

  const tables* tables_;
  u32 start_state_;
  u32 status_ = running;
  array<stack_entry> stack_;  // the start state at the bottom
  array<node> nodes_;
};

// name-addr header values (From, To, Contact, Route ...), trimmed.
class name_addr_reader final : public reader {
 public:
  name_addr_reader() : reader(name_addr::tables, name_addr::address_value_start) {}
};

// Via header values, trimmed.
class via_reader final : public reader {
 public:
  via_reader() : reader(via::tables, via::via_list_start) {}
};

// tel URIs.
class tel_uri_reader final : public reader {
 public:
  tel_uri_reader() : reader(tel_uri::tables, tel_uri::telephone_uri_start) {}
};

// SIP and SIPS URIs with a user part (root `sip_uri::rule::sip_uri_with_user`).
class sip_uri_with_user_reader final : public reader {
 public:
  sip_uri_with_user_reader() : reader(sip_uri::tables, sip_uri::sip_uri_with_user_start) {}
};

// SIP and SIPS URIs without a user part (root `sip_uri_without_user`).
class sip_uri_without_user_reader final : public reader {
 public:
  sip_uri_without_user_reader() : reader(sip_uri::tables, sip_uri::sip_uri_without_user_start) {}
};

// SIP and SIPS URIs: the two readers above fed with every byte (one
// automaton cannot tell a user part from a host with parameters before it
// sees "@"); the root of the result tells which read the text. Same
// operations as `reader`.
class sip_uri_reader {
 public:
  sip_uri_reader() = default;

  void feed(u32 position, u32 character);
  void feed_text(u32 position, string_const_ref text);
  // `failed` when both readers failed; `accepted` when both have stopped and
  // one accepted; `running` otherwise.
  u32 status() const noexcept;
  // The tree of the reader with a user part if it accepted, else that of
  // the other; both readers return to their initial state.
  void take_result(array<node>& out);
  void reset() noexcept;

 private:
  sip_uri_with_user_reader with_user_;
  sip_uri_without_user_reader without_user_;
};

// True when `nodes` is a tree as `take_result` leaves it for a text of
// `text_size` bytes: the root (the last node) spans the whole text, every
// other node is the child of exactly one node, and each node's children lie
// inside its span, in order, without overlap. For tests and fuzzing.
[[nodiscard]] bool is_consistent_tree(array_const_ref<node> nodes, u32 text_size) noexcept;

// Runs the calling protocol over `text` from the reader's initial state:
// true, with the tree in `out`, when the whole text is a sentence; false with
// `out` empty otherwise. The reader is left in its initial state.
template <class Reader>
[[nodiscard]] bool read(Reader& reader, string_const_ref text, array<node>& out) {
  reader.reset();  // also after a read that an exception cut short
  reader.feed_text(0, text);
  if (reader.status() == running) reader.feed(static_cast<u32>(text.size()), end_mark);
  reader.take_result(out);
  return !out.empty();
}

}  // namespace orv::network::sip::grammar

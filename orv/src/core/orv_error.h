// orv_error.h: error domains, error values and error stacks.
// Asynchronous operations report failure by handing an error value {code,
// domain} or an error stack to their completion callback instead of
// throwing. A domain says whose codes these are and knows their texts;
// domains are single objects that live for the whole run and are compared by
// identity. An error stack collects the failures of several layers, each with
// the place that raised it and an optional note; it is filled by one thread
// and then shared read-only as `orv::shared_ptr<const orv::error_stack>`.
// Text of one entry: "GENERIC(2): Precondition Violation\nIn file.cpp:12"
// followed by "\nNote: ..." when there is a note.
// Thread: domains are thread-safe (stateless); stacks are thread-compatible.
// Errors: growth of a stack throws like `orv::array`.
#pragma once

#include "orv_array.h"
#include "orv_code_table.h"
#include "orv_location.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

// The owner of a set of error codes. Concrete domains are nested classes named
// `_domain`, with a function `domain()` beside them returning the one object;
// most are `data_error_domain` objects made from a table of code texts
// (orv_code_table.h).
class error_domain {
 public:
  virtual ~error_domain() = default;
  // The domain's name, a view into constant text ("GENERIC", "HTTP", ...).
  virtual string_const_ref name() const noexcept = 0;
  // Appends the text of `code` to `out` and returns `out`.
  virtual string& code_text(string& out, i32 code) const = 0;

 protected:
  constexpr error_domain() = default;
  error_domain(const error_domain&) = delete;
  error_domain& operator=(const error_domain&) = delete;
};

// An error domain described by data: its name and a table of code texts (or
// the function that writes them).
using data_error_domain = hidden::data_domain<error_domain>;

// A failure when only its kind matters.
struct error_value {
  i32 code = 0;
  const error_domain* domain = nullptr;
};

// The generic domain "GENERIC".
struct generic_error {
  enum code : i32 {
    no_error = 0,
    out_of_memory = 1,
    precondition_violation = 2,
    subcomponent_failure = 3,
    syntax_error = 4,
    protocol_error = 5,
  };

  // Texts "No Error", "Out of Memory", "Precondition Violation",
  // "Subcomponent Failure", "Syntax Error", "Protocol Error"; "!!!" otherwise.
  using _domain = data_error_domain;
  static const error_domain& domain() noexcept;
};

// Appends "<name>(<code>): <code text>".
string& format_error_code(const error_domain& domain, string& out, i32 code);

// A list of failures, oldest first.
class error_stack {
 public:
  struct entry {
    i32 code = 0;
    const error_domain* domain = nullptr;  // never null in a stored entry
    orv::location where;
    string note;  // empty when there is nothing to add

    // Appends the entry's text (no line break at the end).
    string& format(string& out) const;
  };

  error_stack() = default;

  // Appends one entry, taking over its note.
  void push_back(entry&& added);
  // Appends copies of a range of entries.
  void append(array_const_ref<entry> entries);
  // Convenience for raise sites: appends {code, domain, location, note}.
  void add(const error_domain& domain, i32 code, const orv::location& where, string_const_ref note = {});

  array_const_ref<entry> entries() const noexcept { return entries_.ref(); }
  i32 size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const entry& operator[](i32 index) const noexcept { return entries_[index]; }

  // Appends every entry's text, first to last, one "\n" between two entries.
  string& format(string& out) const;
  // The same from the last entry to the first.
  string& format_reverse(string& out) const;

 private:
  array<entry> entries_;
};

// An error handed over the SDK interface as text: a leading text, a code and
// two optional texts.
struct error {
  string text;
  i32 code = 0;
  string detail;
  string extra;

  // "<text>:<code>", then "\n<detail>" and "\n<extra>" for those not empty.
  string format() const;
};

}  // namespace orv

/*
 * Turns error codes into text and gathers the failures of several layers in one stack.
 * format_error_code() takes the name and code text from the domain, an entry adds its place and
 * note, and the stack joins the entries with line breaks. These formatters append to the caller's
 * string and return it, so earlier content stays.
 */
#include "orv_error.h"

#include <utility>

#include "orv_format.h"

namespace orv {

// ---------------------------------------------------------------------------
// The generic domain

namespace {

constexpr code_text_row kGenericTexts[] = {
    {generic_error::no_error, "No Error"},
    {generic_error::out_of_memory, "Out of Memory"},
    {generic_error::precondition_violation, "Precondition Violation"},
    {generic_error::subcomponent_failure, "Subcomponent Failure"},
    {generic_error::syntax_error, "Syntax Error"},
    {generic_error::protocol_error, "Protocol Error"},
};
// Constant initialisation makes the domain usable from static initialisers in other files,
// whatever order they run in.
constinit hidden::immortal<generic_error::_domain> g_generic_domain{"GENERIC", kGenericTexts};

}  // namespace

const error_domain& generic_error::domain() noexcept {
  return g_generic_domain.value;
}

string& format_error_code(const error_domain& domain, string& out, i32 code) {
  out.append_format("%{}(%{}): ", domain.name(), code);
  return domain.code_text(out, code);
}

// ---------------------------------------------------------------------------
// Error stacks

string& error_stack::entry::format(string& out) const {
  format_error_code(*domain, out, code);
  out.append("\nIn ");
  where.append_to(out);
  if (!note.empty()) {
    out.append("\nNote: ");
    out.append(note);
  }
  return out;
}

void error_stack::push_back(entry&& added) {
  entries_.push_back(std::move(added));
}

void error_stack::append(array_const_ref<entry> entries) {
  entries_.append(entries);
}

// The note is copied, but the domain is kept by address and must outlive the stack.
void error_stack::add(const error_domain& domain, i32 code, const orv::location& where, string_const_ref note) {
  entries_.push_back(entry{code, &domain, where, string(note)});
}

string& error_stack::format(string& out) const {
  for (i32 i = 0; i < entries_.size(); ++i) {
    if (i > 0) out.append("\n");
    entries_[i].format(out);
  }
  return out;
}

string& error_stack::format_reverse(string& out) const {
  // The test comes before the decrement, so three entries are visited as 2, 1, 0 and an empty
  // stack is not entered.
  for (i32 i = entries_.size(); i-- > 0;) {
    entries_[i].format(out);
    if (i > 0) out.append("\n");
  }
  return out;
}

string error::format() const {
  string out(text);
  out.append_format(":%{}", code);
  // Empty parts leave no blank line: text "Failed", code 5 and only extra "busy" give
  // "Failed:5\nbusy".
  if (!detail.empty()) out.append("\n").append(detail);
  if (!extra.empty()) out.append("\n").append(extra);
  return out;
}

}  // namespace orv

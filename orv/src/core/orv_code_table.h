// orv_code_table.h: domains of codes described as data.
// A domain (of errors, of incidents) is a name and the texts of its codes.
// Most domains own a closed list of codes: the list is one table of
// {code, text} rows, and a code outside it gets the domain's marker text.
// A new domain is its table and the line that makes its object:
//
//   constexpr code_text_row kHttpTexts[] = {{0, "No Error"}, {1, "Timeout"}};
//   constinit hidden::immortal<http_error::_domain> g_http_domain{"HTTP", kHttpTexts};
//
// (`_domain` being `data_error_domain`), and its domain() returns
// `g_http_domain.value`.
//
// A domain whose texts are computed (the system's messages) gives the
// function that appends them instead of a table.
// The objects are constant-initialised and never destroyed, so they serve
// from static start-up to the last clean-up at exit.
// Thread: constant data; thread-safe.
// Errors: none; only growth of the output string can throw.
#pragma once

#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv {

// One code of a closed list and its text.
struct code_text_row {
  i32 code;
  const char* text;
};

// The text of `code` in `table`, or `unknown` when no row has it.
constexpr string_const_ref find_code_text(array_const_ref<code_text_row> table, i32 code,
                                          string_const_ref unknown) noexcept {
  for (const code_text_row& row : table) {
    if (row.code == code) return row.text;
  }
  return unknown;
}

namespace hidden {

// A domain whose name and code texts are data. `Base` is the abstract
// domain class (`error_domain`, `incident::domain`): it declares the
// virtual name() and code_text(out, code) and has a constexpr default
// constructor.
template <class Base>
class data_domain final : public Base {
 public:
  // Appends the text of a code to `out` and returns `out`.
  using text_function = string& (*)(string& out, i32 code);

  // A closed list: codes outside `texts` read `unknown`.
  constexpr data_domain(const char* name, array_const_ref<code_text_row> texts, const char* unknown = "!!!") noexcept
      : name_(name), texts_(texts), unknown_(unknown) {}
  // Texts computed by `text`.
  constexpr data_domain(const char* name, text_function text) noexcept : name_(name), text_(text) {}

  string_const_ref name() const noexcept override { return name_; }

  string& code_text(string& out, i32 code) const override {
    if (text_ != nullptr) return text_(out, code);
    return out.append(find_code_text(texts_, code, unknown_));
  }

 private:
  const char* name_;
  array_const_ref<code_text_row> texts_;
  const char* unknown_ = "";
  text_function text_ = nullptr;
};

}  // namespace hidden
}  // namespace orv

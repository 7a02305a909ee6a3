#include "orv_g722.h"

namespace orv::g722 {
namespace {

struct entry {
  implementation value;
  const char* text;
};
constexpr entry kEntries[] = {
    {implementation::reference_modernized, "ReferenceModernized"},
    {implementation::reference, "Reference"},
    {implementation::original, "Original"},
};

}  // namespace

string_const_ref implementation_text(implementation value) noexcept {
  for (const entry& e : kEntries) {
    if (e.value == value) return e.text;
  }
  return kEntries[0].text;
}

bool parse_implementation(string_const_ref text, implementation& out) noexcept {
  for (const entry& e : kEntries) {
    const string_const_ref name(e.text);
    if (text.size() == name.size() && text.find_ignore_case(name) == 0) {
      out = e.value;
      return true;
    }
  }
  return false;
}

}  // namespace orv::g722

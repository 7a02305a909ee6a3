#include "orv_xml_parser.h"

namespace orv::xml {

namespace detail {

// "&nbsp;" is a plain space on purpose: the documents that use it mean a
// separator, not U+00A0. Chosen by the byte after "&", then compared whole.
string_const_ref builtin_entity(string_const_ref entity) noexcept {
  const auto is = [entity](const char* name, i32 length) {
    return entity == string_const_ref(name, length);
  };
  if (entity.size() >= 2) {
    switch (entity[1]) {
      case 'a':
        if (is("&amp;", 5)) return string_const_ref("&", 1);
        if (is("&apos;", 6)) return string_const_ref("'", 1);
        break;
      case 'q':
        if (is("&quot;", 6)) return string_const_ref("\"", 1);
        break;
      case 'l':
        if (is("&lt;", 4)) return string_const_ref("<", 1);
        break;
      case 'g':
        if (is("&gt;", 4)) return string_const_ref(">", 1);
        break;
      case 'n':
        if (is("&nbsp;", 6)) return string_const_ref(" ", 1);
        break;
      case 'e':
        if (is("&euro;", 6)) return string_const_ref("\xE2\x82\xAC", 3);
        break;
      default:
        break;
    }
  }
  return entity;
}

template class machine<observer>;

}  // namespace detail

bool observer::named_entity(string_const_ref, string&) {
  return false;
}

bool observer::character_reference(u32, string&) {
  return false;
}

i32 observer::characters(const u8* bytes, i32 count) {
  for (i32 i = 0; i < count; ++i) {
    if (!character(bytes[i])) return i;
  }
  return count;
}

parser::parser(observer& events) : machine_(events) {}

parser::~parser() = default;

bool parser::feed(const u8* bytes, i32 count, u32* consumed) {
  i32 allowed = count < 0 ? 0 : count;
  bool capped = false;
  if (byte_limit_ != 0 && static_cast<u64>(allowed) > byte_limit_ - processed_) {
    allowed = static_cast<i32>(byte_limit_ - processed_);
    capped = true;
  }
  i32 used = 0;
  if (!failed() && !done()) {
    used = machine_.run(bytes, allowed);
    processed_ += static_cast<u64>(used);
    // The byte beyond the cap puts the parser into its error state.
    if (capped && used == allowed && !failed() && !done()) machine_.fail();
  }
  if (consumed != nullptr) *consumed = static_cast<u32>(used);
  return !failed();
}

}  // namespace orv::xml

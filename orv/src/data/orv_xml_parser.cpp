#include "orv_xml_parser.h"

namespace orv::xml {

namespace detail {

namespace {

struct builtin_entity_text {
  string_literal name;
  string_literal replacement;
};

// "&nbsp;" is a plain space on purpose: the documents that use it mean a
// separator, not U+00A0.
const builtin_entity_text kBuiltinEntities[] = {
    {"&amp;", "&"}, {"&apos;", "'"}, {"&quot;", "\""},           {"&lt;", "<"},
    {"&gt;", ">"},  {"&nbsp;", " "}, {"&euro;", "\xE2\x82\xAC"},
};

}  // namespace

string_const_ref builtin_entity(string_const_ref entity) noexcept {
  for (const builtin_entity_text& known : kBuiltinEntities) {
    if (string_const_ref(known.name.data, known.name.length) == entity) {
      return string_const_ref(known.replacement.data, known.replacement.length);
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

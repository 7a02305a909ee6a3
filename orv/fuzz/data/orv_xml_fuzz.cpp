// Fuzz target of the XML reader and writer.
// Properties: feeding the input whole and in pieces (sizes drawn from the
// input) gives the same events, the same verdict and the same count of bytes
// processed; the whole-text tree parse (which resolves references and reads
// tags its own quicker way) builds the tree that a builder fed in pieces
// through the parser builds, with the same verdict and bytes processed; a
// parsed tree printed in each form parses back to the same tree
// (data starting like a CDATA section aside, which reads back as its
// content; names are neither checked when read nor escaped when written, so
// trees whose names hold white space or markup are left out), and a tree
// holding a NUL byte is refused by the writer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_fuzz_check.h"
#include "orv_xml_parser.h"
#include "orv_xml_tree.h"
#include "orv_xml_writer.h"

namespace {

using orv::string_const_ref;
using orv::u32;
using orv::u8;

// Every event as one line of text.
class recorder final : public orv::xml::observer {
 public:
  std::vector<std::string> events;

  bool start_element(string_const_ref name) override { return add("<", name); }
  bool end_element() override { return add("/>", string_const_ref()); }
  bool end_element_named(string_const_ref name) override { return add("</", name); }
  bool attribute(string_const_ref name, string_const_ref value) override {
    return add("@", name) && add("=", value);
  }
  bool character(u8 byte) override { return add("c", string_const_ref(reinterpret_cast<const char*>(&byte), 1)); }
  void reset() override { events.clear(); }

 private:
  bool add(const char* kind, string_const_ref text) {
    events.push_back(kind + std::string(text.data(), static_cast<size_t>(text.size())));
    return true;
  }
};

struct run {
  std::vector<std::string> events;
  bool ok = true;
  bool done = false;
  uint64_t consumed = 0;
};

// Feeds the text to `events` in pieces whose sizes come from `sizes` in turn
// (none: whole).
run feed(orv::xml::observer& events, string_const_ref text, const uint8_t* sizes, size_t size_count) {
  orv::xml::parser parser(events);
  run result;
  orv::i32 at = 0;
  size_t next = 0;
  while (at < text.size() && result.ok && !parser.done()) {
    orv::i32 piece = text.size() - at;
    if (size_count > 0) piece = std::min<orv::i32>(piece, 1 + sizes[next++ % size_count] % 16);
    u32 consumed = 0;
    result.ok = parser.feed(text.sub(at, piece), &consumed);
    result.consumed += consumed;
    ORV_FUZZ_CHECK(consumed <= static_cast<u32>(piece));
    at += piece;
  }
  result.done = parser.done();
  return result;
}

run feed(string_const_ref text, const uint8_t* sizes, size_t size_count) {
  recorder events;
  run result = feed(events, text, sizes, size_count);
  result.events = std::move(events.events);
  return result;
}

bool any_text(const orv::xml::tree& node, bool (*test)(string_const_ref)) {
  if (test(node.data.ref())) return true;
  for (orv::i32 i = 0; i < node.attributes.size(); ++i) {
    if (test(node.attributes.pair(i).value.ref())) return true;
  }
  for (const orv::xml::tree* child : node.children) {
    if (any_text(*child, test)) return true;
  }
  return false;
}

bool holds_nul(string_const_ref text) {
  for (const char c : text) {
    if (c == 0) return true;
  }
  return false;
}

bool is_plain_name(string_const_ref name) {
  for (const char c : name) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '>' || c == '/' || c == '=' ||
        c == '"' || c == '\'' || c == '&' || c == '!' || c == '?' || c == 0) {
      return false;
    }
  }
  return !name.empty();
}

bool plain_names(const orv::xml::tree& node) {
  if (!is_plain_name(node.name.ref())) return false;
  for (orv::i32 i = 0; i < node.attributes.size(); ++i) {
    if (!is_plain_name(node.attributes.pair(i).key.ref())) return false;
  }
  for (const orv::xml::tree* child : node.children) {
    if (!plain_names(*child)) return false;
  }
  return true;
}

bool starts_like_cdata(string_const_ref text) {
  return text.size() >= 9 && text.sub(0, 9) == string_const_ref("<![CDATA[");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the piece sizes; the rest is the document.
  const size_t size_count = size > 0 ? std::min<size_t>(data[0] % 8, size - 1) : 0;
  const uint8_t* sizes = size > 0 ? data + 1 : data;
  const size_t offset = size > 0 ? 1 + size_count : 0;
  const string_const_ref text(reinterpret_cast<const char*>(data) + offset, static_cast<orv::i32>(size - offset));

  const run whole = feed(text, nullptr, 0);
  const run pieces = feed(text, sizes, size_count == 0 ? 1 : size_count);
  ORV_FUZZ_CHECK(whole.ok == pieces.ok);
  ORV_FUZZ_CHECK(whole.events == pieces.events);
  ORV_FUZZ_CHECK(whole.consumed == pieces.consumed);

  orv::xml::tree first;
  u32 consumed = 0;
  const bool parsed = orv::xml::parse(first, text, &consumed);
  orv::xml::tree_builder builder;
  const run built = feed(builder, text, sizes, size_count == 0 ? 1 : size_count);
  ORV_FUZZ_CHECK(parsed == (built.done && builder.has_root()));
  ORV_FUZZ_CHECK(consumed == built.consumed);
  if (parsed) ORV_FUZZ_CHECK(*builder.take_root() == first);

  if (!parsed || !plain_names(first)) return 0;
  if (any_text(first, holds_nul)) {
    bool refused = false;
    try {
      (void)orv::xml::to_string(first);
    } catch (const orv::general_exception&) {
      refused = true;
    }
    ORV_FUZZ_CHECK(refused);
    return 0;
  }
  for (const char* form : {"", "pretty", "openxcap"}) {
    orv::xml::tree second;
    ORV_FUZZ_CHECK(orv::xml::parse(second, orv::xml::to_string(first, form)));
    orv::xml::tree third;
    ORV_FUZZ_CHECK(orv::xml::parse(third, orv::xml::to_string(second, form)));
    ORV_FUZZ_CHECK(second == third);
    if (!any_text(first, starts_like_cdata)) ORV_FUZZ_CHECK(first == second);
  }
  return 0;
}

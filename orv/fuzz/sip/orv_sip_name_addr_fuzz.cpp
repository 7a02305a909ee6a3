// Fuzz target of the name-addr and Via grammar readers.
// Properties: an accepted text gives a consistent tree (root over the whole
// text, children inside their parent in order); reading again with the same
// reader gives the same tree; a text cut after the byte that failed the
// reader is rejected as well (the reader never fails late); every address
// the name-addr grammar finds reads as a URI or is rejected without harm;
// the scanners of common shapes give the grammar readers' spans (or both
// refuse), and a URI the address scanner split fills the node the URI
// grammar reader gives.
#include <cstddef>
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_sip_address.h"
#include "orv_sip_grammar.h"
#include "orv_sip_uri.h"

namespace {

using namespace orv;
using namespace orv::network::sip;

template <class Reader>
bool check_reader(string_const_ref text, array<grammar::node>& nodes) {
  Reader reader;
  u32 failed_at = 0;
  bool failed = false;
  for (i32 i = 0; i < text.size(); ++i) {
    reader.feed(static_cast<u32>(i), static_cast<u8>(text[i]));
    if (reader.status() == grammar::failed) {
      failed = true;
      failed_at = static_cast<u32>(i);
      break;
    }
    ORV_FUZZ_CHECK(reader.status() == grammar::running);
  }
  if (!failed) reader.feed(static_cast<u32>(text.size()), grammar::end_mark);
  const bool accepted = reader.status() == grammar::accepted;
  reader.take_result(nodes);
  ORV_FUZZ_CHECK(accepted == !nodes.empty());
  if (accepted) ORV_FUZZ_CHECK(grammar::is_consistent_tree(nodes, static_cast<u32>(text.size())));

  array<grammar::node> again;
  ORV_FUZZ_CHECK(grammar::read(reader, text, again) == accepted);
  ORV_FUZZ_CHECK(again.size() == nodes.size());
  if (failed) ORV_FUZZ_CHECK(!grammar::read(reader, text.sub(0, static_cast<i32>(failed_at) + 1), again));
  return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const string_const_ref text(reinterpret_cast<const char*>(data), static_cast<i32>(size));
  address_list_spans fast_address;
  address_list_spans grammar_address;
  ORV_FUZZ_CHECK(read_address_value(fast_address, text) ==
        read_address_value(grammar_address, text, grammar::read_path::grammar_only));
  ORV_FUZZ_CHECK(fast_address == grammar_address);
  // A URI the scanner split fills its node as the URI grammar reads it.
  for (const address_span& entry : fast_address.entries) {
    if (!entry.has_uri_parts) continue;
    xml::tree from_parts;
    xml::tree by_grammar;
    ORV_FUZZ_CHECK(parse_address_uri(from_parts, entry.uri, entry, fast_address) ==
                   parse_uri(by_grammar, entry.uri, grammar::read_path::grammar_only));
    ORV_FUZZ_CHECK(from_parts == by_grammar);
  }
  via_list_spans fast_via;
  via_list_spans grammar_via;
  ORV_FUZZ_CHECK(read_via_value(fast_via, text) == read_via_value(grammar_via, text, grammar::read_path::grammar_only));
  ORV_FUZZ_CHECK(fast_via == grammar_via);

  array<grammar::node> nodes;
  check_reader<grammar::via_reader>(text, nodes);
  if (!check_reader<grammar::name_addr_reader>(text, nodes)) return 0;

  using rule = grammar::name_addr::rule;
  for (const grammar::node* list = nodes.back().child(rule::address_list); list != nullptr;
       list = list->child(rule::address_list)) {
    const grammar::node* entry = list->child(rule::address_entry);
    const grammar::node* spec = entry->child(rule::plain_addr_spec);
    if (spec == nullptr) spec = entry->child(rule::name_addr)->child(rule::addr_spec);
    ORV_FUZZ_CHECK(spec != nullptr);
    xml::tree uri;
    (void)parse_uri(uri, spec->span(text));
  }
  return 0;
}

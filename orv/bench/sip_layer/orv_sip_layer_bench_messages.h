// orv_sip_layer_bench_messages.h: the transaction layer benchmarks' inputs,
// parsed once before a measurement: our message tree as the reader hands
// it over, and libosip2's osip_message_t. A text that does not parse aborts
// the benchmark.
#pragma once

#include <osipparser2/osip_message.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "orv_sip_reader.h"
#include "orv_sip_tree.h"

namespace orv::network::sip::bench {

inline auto_ptr<xml::tree> tree_of(const std::string& text) {
  layer::message::reader in(layer::message::framing::datagram);
  layer::message::received_queue out;
  if (!in.feed(out, string_const_ref(text.data(), static_cast<i32>(text.size())))) std::abort();
  auto_ptr<layer::message::raw_message> raw = out.pop();
  if (!raw || !raw->tree) std::abort();
  return std::move(raw->tree);
}

// Only after osip_init(): it readies the parser (and the last
// osip_release() undoes that).
inline osip_message_t* osip_parsed(const std::string& text) {
  osip_message_t* message = nullptr;
  osip_message_init(&message);
  if (osip_message_parse(message, text.data(), text.size()) != 0) std::abort();
  return message;
}

}  // namespace orv::network::sip::bench

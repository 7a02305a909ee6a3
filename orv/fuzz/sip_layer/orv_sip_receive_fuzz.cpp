// Fuzz target: the UDP channel's receive path (udp_channel2::receive_sip
// and channel::receive) on datagrams from the network.
// Input: one byte that picks the sender (bit 0: another port, bit 1: an
// IPv6 source), then the datagram, which is received twice (the second
// time from the retransmission cache).
// Properties:
// - every delivered message carries the source attributes ("host",
//   "port", "transport" udp) and both deliveries are equal;
// - nothing but requests and responses is delivered;
// - every delivered message prints, and a delivered request other than an
//   ACK is answered: its 100 Trying and a 200 pass the channel's
//   preparation for the wire (the printer's refusal of a message the
//   channel accepted, or of its answer, is a finding: nothing could answer
//   or relay it).
#include <cstdint>
#include <vector>

#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_memory_transport.h"
#include "orv_sip_printer.h"
#include "orv_sip_tree.h"

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  static message_loop loop;
  static memory::stepped_clock clock;
  memory::null_network network;
  layer::remote_host_table hosts;
  layer::transport_settings settings;
  settings.accept_any_source = true;
  std::vector<auto_ptr<xml::tree>> delivered;
  {
    layer::transport2 carrier(network, hosts, settings, "fuzz:");
    carrier.request_received = [&](auto_ptr<xml::tree> m) { delivered.push_back(std::move(m)); };
    carrier.response_received = [&](auto_ptr<xml::tree> m) { delivered.push_back(std::move(m)); };
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    address peer = address::parse("192.0.2.1", 5060);
    goal->destinations.push_back(layer::destination{peer, 0, 0, 86400});
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport.assign("udp");
    layer::udp_channel2 channel(carrier, network, std::move(goal), address::parse("192.0.2.2", 5060), false);
    address sender = (data[0] & 2) != 0 ? address::parse("[2001:db8::1]", 5060) : peer;
    if ((data[0] & 1) != 0) sender.port = 5070;
    const string_const_ref bytes(reinterpret_cast<const char*>(data + 1), static_cast<i32>(size - 1));
    channel.receive_sip(bytes, sender);
    channel.receive_sip(bytes, sender);
    memory::stepped_clock::drain();
    const interned_names& n = interned_names::get();
    const address local = address::parse("192.0.2.2", 5060);
    for (const auto_ptr<xml::tree>& each : delivered) {
      string text;
      ORV_FUZZ_CHECK(try_print_message(text, *each, print_options{}));
      if (each->name != n.request || each->attributes.get(n.method) == n.ack) continue;
      auto_ptr<xml::tree> trying;
      make_trying_response(trying, *each);
      ORV_FUZZ_CHECK(!channel.prepare_message(*trying, local).empty());
      auto_ptr<xml::tree> answer;
      make_response(answer, "200", "OK", *each);
      param_entry(child(child(child(*answer, n.headers), n.to), n.params).attributes, "tag").value =
          stable_string("fuzz");
      ORV_FUZZ_CHECK(!channel.prepare_message(*answer, local).empty());
    }
  }
  memory::stepped_clock::drain();
  const interned_names& n = interned_names::get();
  ORV_FUZZ_CHECK(delivered.size() == 0 || delivered.size() == 2);
  for (const auto_ptr<xml::tree>& each : delivered) {
    ORV_FUZZ_CHECK(each->name == n.request || each->name == n.response);
    ORV_FUZZ_CHECK(string_const_ref(each->attributes.get(n.transport)) == "udp");
    ORV_FUZZ_CHECK(!each->attributes.get(n.host).empty() && !each->attributes.get(n.port).empty());
  }
  if (delivered.size() == 2) ORV_FUZZ_CHECK(*delivered[0] == *delivered[1]);
  return 0;
}

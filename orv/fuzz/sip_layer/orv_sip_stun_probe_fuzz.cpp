// Fuzz target: the UDP channel's judging of STUN Binding responses
// (udp_channel2::receive_stun): mapped address, changed-address test and
// rebinding check, on messages from the network.
// Input: records of [flags][length][bytes]. Flags bits 0-1 pick the sender
// (the SIP server, the STUN server, its changed address, a stranger); bit 2
// gives the parsed message the id of an outstanding request (an attacker
// cannot know one, but the later steps are reached only so); bit 3 sends
// new Binding requests first.
// Properties:
// - a message consumes at most one outstanding id, and only its own;
// - anything but a Binding success response consumes nothing;
// - the outstanding ids never pass their cap;
// - the mapped address never carries a host name (it is compared by IP).
#include <cstdint>

#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_net_stun.h"
#include "orv_sip_memory_transport.h"

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  static message_loop loop;
  static memory::stepped_clock clock;
  memory::null_network network;
  layer::remote_host_table hosts;
  layer::transport_settings settings;
  settings.stun_server = address::parse("198.51.100.1", 3478);
  {
    layer::transport2 carrier(network, hosts, settings, "fuzz:");
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    const address peer = address::parse("192.0.2.1", 5060);
    goal->destinations.push_back(layer::destination{peer, 0, 0, 86400});
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport.assign("udp");
    layer::udp_channel2 channel(carrier, network, std::move(goal), address::parse("192.0.2.2", 5060), false);
    const address senders[] = {peer, settings.stun_server, address::parse("198.51.100.2", 3479),
                               address::parse("203.0.113.9", 1)};
    for (int i = 0; i < 4; ++i) (void)channel.make_binding_datagram(senders[i % 2]);
    size_t at = 0;
    while (at + 3 <= size) {
      const u8 flags = data[at];
      const size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
      at += 3;
      const size_t take = length < size - at ? length : size - at;
      const u8* bytes = data + at;
      at += take;
      if ((flags & 8) != 0) (void)channel.make_binding_datagram(senders[0]);
      stun::message response;
      array<u8> integrity;
      if (!stun::parse_message(response, integrity, bytes, static_cast<i32>(take))) continue;
      const i32 before = channel.probe().outstanding.size();
      if ((flags & 4) != 0 && before > 0) {
        for (i32 k = 0; k < 12; ++k) response.transaction_id()[k] = channel.probe().outstanding[0].bytes[k];
      }
      channel.receive_stun(response, senders[flags & 3]);
      const i32 after = channel.probe().outstanding.size();
      ORV_FUZZ_CHECK(after == before || after == before - 1);
      if (response.type_class != stun::message_class::success || response.method != 1) ORV_FUZZ_CHECK(after == before);
      ORV_FUZZ_CHECK(after <= layer::udp_channel2::stun_probe::max_outstanding);
      ORV_FUZZ_CHECK(channel.reflexive_address().host_name.empty());
    }
    memory::stepped_clock::drain();
  }
  memory::stepped_clock::drain();
  return 0;
}

// The UDP channel's per-message work on the 1 KB INVITE of
// testdata/sip-bench: preparing a copy for the wire (Via with rport,
// Max-Forwards, Contact, User-Agent) and printing it; and the receive path
// (parse, source attributes, received/rport, posting to the layer).
// peer: libosip2 (osip_message_clone, Max-Forwards replaced, osip_message_to_str;
// osip_message_parse, osip_message_fix_last_via_header, then freed).
// Items are messages.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "orv_message_loop.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_sip_layer_transport_channel.h"
#include "orv_sip_memory_transport.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"

namespace {

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;

std::string transport_bench_invite() {
  std::ifstream file(std::string(ORV_TESTDATA_DIR "/sip-bench/invite.sip"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// One transport2 and one UDP channel to 192.0.2.1 without a socket.
struct transport_bench_rig {
  message_loop loop;
  memory::stepped_clock clock;
  memory::null_network network;
  layer::remote_host_table hosts;
  layer::transport_settings settings;
  auto_ptr<layer::transport2> carrier;
  auto_ptr<layer::udp_channel2> channel;
  int delivered = 0;

  transport_bench_rig() {
    settings.user_agent = "orv-bench";
    carrier = make_auto<layer::transport2>(network, hosts, settings, "bench:");
    carrier->request_received = [this](auto_ptr<xml::tree>) { ++delivered; };
    auto_ptr<layer::target> goal = make_auto<layer::target>();
    goal->destinations.push_back(layer::destination{address::parse("192.0.2.1", 5060), 0, 0, 86400});
    goal->info = make_auto<layer::abstract_transport::error_info>();
    goal->info->transport.assign("udp");
    channel = make_auto<layer::udp_channel2>(*carrier, network, std::move(goal), address::parse("192.0.2.2", 5060),
                                              false);
  }
};

void BM_transport_prepare_message_orv(benchmark::State& state) {
  transport_bench_rig rig;
  const std::string text = transport_bench_invite();
  layer::message::reader reader(layer::message::framing::datagram);
  layer::message::received_queue queue;
  (void)reader.feed(queue, string_const_ref(text.data(), static_cast<i32>(text.size())));
  const auto_ptr<xml::tree> invite = std::move(queue.pop()->tree);
  const address local = address::parse("192.0.2.2", 5062);
  size_t bytes = 0;
  for (auto _ : state) {
    xml::tree copy(*invite);
    const string printed = rig.channel->prepare_message(copy, local);
    bytes += static_cast<size_t>(printed.size());
    benchmark::DoNotOptimize(printed.data());
  }
  xml::tree check(*invite);
  const string once = rig.channel->prepare_message(check, local);
  if (std::string(once.data(), static_cast<size_t>(once.size())).find("Max-Forwards: 70\r\n") == std::string::npos) state.SkipWithError("Max-Forwards not replaced");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_transport_prepare_message_orv);

void BM_transport_prepare_message_osip2(benchmark::State& state) {
  parser_init();
  const std::string text = transport_bench_invite();
  osip_message_t* invite = nullptr;
  osip_message_init(&invite);
  osip_message_parse(invite, text.data(), text.size());
  size_t bytes = 0;
  for (auto _ : state) {
    osip_message_t* copy = nullptr;
    osip_message_clone(invite, &copy);
    osip_header_t* forwards = nullptr;
    if (osip_message_header_get_byname(copy, "max-forwards", 0, &forwards) >= 0 && forwards != nullptr) {
      osip_free(forwards->hvalue);
      forwards->hvalue = osip_strdup("70");
    }
    char* printed = nullptr;
    size_t length = 0;
    osip_message_to_str(copy, &printed, &length);
    bytes += length;
    benchmark::DoNotOptimize(printed);
    osip_free(printed);
    osip_message_free(copy);
  }
  osip_message_free(invite);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_transport_prepare_message_osip2);

void BM_transport_receive_sip_orv(benchmark::State& state) {
  transport_bench_rig rig;
  const std::string text = transport_bench_invite();
  const string_const_ref bytes(text.data(), static_cast<i32>(text.size()));
  address senders[2] = {address::parse("192.0.2.1", 5060), address::parse("192.0.2.1", 5070)};
  int turn = 0;
  for (auto _ : state) {
    // Alternating source ports: every datagram is parsed (no cache hit).
    rig.channel->receive_sip(bytes, senders[turn ^= 1]);
    memory::stepped_clock::drain();
  }
  if (rig.delivered != static_cast<int>(state.iterations())) state.SkipWithError("not every INVITE delivered");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_transport_receive_sip_orv);

void BM_transport_receive_sip_osip2(benchmark::State& state) {
  parser_init();
  const std::string text = transport_bench_invite();
  int parsed = 0;
  for (auto _ : state) {
    osip_message_t* message = nullptr;
    osip_message_init(&message);
    if (osip_message_parse(message, text.data(), text.size()) == 0) ++parsed;
    osip_message_fix_last_via_header(message, "192.0.2.1", 5070);
    benchmark::DoNotOptimize(message);
    osip_message_free(message);
  }
  if (parsed != static_cast<int>(state.iterations())) state.SkipWithError("osip2 did not parse");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_transport_receive_sip_osip2);

}  // namespace

// The SIP transaction layer's hot path: a response found among many live
// client transactions and handed to its state machine, and a whole
// non-INVITE transaction (request out, final response in, the end).
// peer: libosip2's transaction layer (osip_find_transaction_and_add_event
// and osip_nict_execute over NICT transactions; send callback in memory).
// Both sides get pre-parsed messages (our trees, osip_message_t) cloned per
// item, as a transport would hand over fresh ones; no socket on either side.
// Ours draws every branch from the secure generator, the peer's test
// requests carry fixed ones. Items are responses (matching) or
// transactions (round trip); the counter "bytes_per_transaction" is the heap
// that one live transaction holds (mallinfo2 before and after making the
// table).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <osip2/osip.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_sip_layer_bench_messages.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_memory_transport.h"
#include "orv_sip_tree.h"

namespace {

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;

std::string request_text(int i, const char* transport) {
  return std::string("OPTIONS sip:bob@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/") + transport +
         " 192.0.2.1:5060;branch=z9hG4bKbench" + std::to_string(i) +
         "\r\nFrom: <sip:alice@example.org>;tag=a1\r\nTo: <sip:bob@example.org>\r\nCall-ID: bench-" +
         std::to_string(i) + "@192.0.2.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string response_text(int i, const char* code, const char* transport) {
  return std::string("SIP/2.0 ") + code + " OK\r\nVia: SIP/2.0/" + transport + " 192.0.2.1:5060;branch=z9hG4bKbench" +
         std::to_string(i) + "\r\nFrom: <sip:alice@example.org>;tag=a1\r\nTo: <sip:bob@example.org>;tag=b1\r\n" +
         "Call-ID: bench-" + std::to_string(i) + "@192.0.2.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

struct our_layer {
  message_loop loop;
  memory::stepped_clock clock;  // never moved: no timer fires during a measurement
  dns::client resolver{auto_ptr<dns::transport>(make_auto<memory::null_dns_transport>())};
  memory::memory_transport* transport = nullptr;
  auto_ptr<layer::transaction> layer;
  u64 delivered = 0;

  our_layer() {
    auto carrier = make_shared<memory::memory_transport>();
    transport = carrier.get();
    layer = make_auto<layer::transaction>(resolver, shared_ptr<layer::abstract_transport>(std::move(carrier)), "bench");
    layer->on_response = layer::transaction::message_callback([this](unsigned long, auto_ptr<xml::tree>) { ++delivered; });
    layer->on_response_error = layer::transaction::error_callback([](unsigned long, shared_ptr<const error_stack>) {});
  }
  ~our_layer() { layer.reset(); }
  void drain() { memory::stepped_clock::drain(); }
};

u64 heap_in_use() { return mallinfo2().uordblks; }

// A 100 to one of N live transactions, round robin.
void BM_MatchResponse_Orv(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  our_layer ours;
  const auto_ptr<xml::tree> request = bench::tree_of(request_text(0, "TCP"));
  const u64 before = heap_in_use();
  for (int i = 0; i < n; ++i) {
    auto_ptr<xml::tree> sent = request->clone();
    attribute(sent->attributes, interned_names::get().transport).value = stable_string("tcp");
    ours.layer->start_client_transaction(std::move(sent));
  }
  ours.transport->last.reset();
  state.counters["bytes_per_transaction"] = static_cast<double>(heap_in_use() - before) / n;
  // Answers with the branches the layer gave (a CANCEL copies the Via).
  std::vector<auto_ptr<xml::tree>> responses;
  for (int i = 0; i < n; ++i) {
    auto_ptr<xml::tree> cancel = ours.layer->create_cancel(static_cast<u32>(i + 1));
    const interned_names& names = interned_names::get();
    attribute(child(child(*cancel, names.headers), names.cseq).attributes, names.method).value =
        stable_string("OPTIONS");
    auto_ptr<xml::tree> response;
    make_response(response, "100", "Trying", *cancel);
    responses.push_back(std::move(response));
  }
  int next = 0;
  for (auto _ : state) {
    ours.transport->response_received(responses[static_cast<size_t>(next)]->clone());
    ours.drain();
    next = next + 1 == n ? 0 : next + 1;
  }
  if (ours.delivered != static_cast<u64>(state.iterations())) state.SkipWithError("a response went unmatched");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchResponse_Orv)->Arg(16)->Arg(1024)->Arg(16384);

int osip_send(osip_transaction_t*, osip_message_t*, char*, int, int) { return 0; }

// What osip_parse() returns for a received response, without the text.
osip_event_t* osip_incoming(osip_message_t* response, type_t type) {
  auto* event = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
  event->type = type;
  event->transactionid = 0;
  event->sip = response;
  return event;
}

struct osip_side {
  osip_t* osip = nullptr;
  osip_side() {
    osip_init(&osip);
    osip_set_cb_send_message(osip, &osip_send);
  }
  ~osip_side() { osip_release(osip); }
};

void BM_MatchResponse_Osip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  osip_side peer;
  std::vector<osip_message_t*> responses;
  std::vector<osip_transaction_t*> transactions;
  const u64 before = heap_in_use();
  for (int i = 0; i < n; ++i) {
    osip_message_t* request = bench::osip_parsed(request_text(i, "TCP"));
    osip_transaction_t* transaction = nullptr;
    osip_transaction_init(&transaction, NICT, peer.osip, request);
    osip_transaction_add_event(transaction, osip_new_outgoing_sipmessage(request));
    transactions.push_back(transaction);
  }
  osip_nict_execute(peer.osip);
  state.counters["bytes_per_transaction"] = static_cast<double>(heap_in_use() - before) / n;
  for (int i = 0; i < n; ++i) responses.push_back(bench::osip_parsed(response_text(i, "100", "TCP")));
  int next = 0;
  i64 found = 0;
  for (auto _ : state) {
    osip_message_t* copy = nullptr;
    osip_message_clone(responses[static_cast<size_t>(next)], &copy);
    osip_event_t* event = osip_incoming(copy, RCV_STATUS_1XX);
    if (osip_find_transaction_and_add_event(peer.osip, event) == OSIP_SUCCESS) {
      ++found;
    } else {
      osip_event_free(event);
    }
    osip_nict_execute(peer.osip);
    next = next + 1 == n ? 0 : next + 1;
  }
  if (found != static_cast<i64>(state.iterations())) state.SkipWithError("a response went unmatched");
  for (osip_message_t* r : responses) osip_message_free(r);
  for (osip_transaction_t* t : transactions) {
    osip_remove_transaction(peer.osip, t);
    osip_transaction_free(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchResponse_Osip)->Arg(16)->Arg(1024)->Arg(16384);

// OPTIONS out, 200 in over a reliable transport: the transaction ends.
void BM_OptionsRoundTrip_Orv(benchmark::State& state) {
  our_layer ours;
  const auto_ptr<xml::tree> request = bench::tree_of(request_text(0, "TCP"));
  const auto_ptr<xml::tree> response_template = bench::tree_of(response_text(0, "200", "TCP"));
  static const stable_string branch("branch");
  for (auto _ : state) {
    auto_ptr<xml::tree> sent = request->clone();
    attribute(sent->attributes, interned_names::get().transport).value = stable_string("tcp");
    ours.layer->start_client_transaction(std::move(sent));
    auto_ptr<xml::tree> response = response_template->clone();
    const interned_names& n = interned_names::get();
    const xml::tree* via = ours.transport->last->children.find_path3(n.headers, n.via_list, n.via);
    stable_string value = via->child(n.params).attributes.get(branch);
    child(child(child(child(*response, n.headers), n.via_list), n.via), n.params).attributes.set(branch, value);
    ours.transport->response_received(std::move(response));
    ours.drain();
  }
  if (ours.delivered != static_cast<u64>(state.iterations()) || ours.layer->client_count() != 0) {
    state.SkipWithError("a transaction did not complete");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OptionsRoundTrip_Orv);

int osip_killed = 0;
void osip_kill(int, osip_transaction_t* transaction) {
  ++osip_killed;
  osip_remove_transaction(static_cast<osip_t*>(transaction->config), transaction);
}

void BM_OptionsRoundTrip_Osip(benchmark::State& state) {
  osip_side peer;
  osip_set_kill_transaction_callback(peer.osip, OSIP_NICT_KILL_TRANSACTION, &osip_kill);
  osip_message_t* request = bench::osip_parsed(request_text(0, "TCP"));
  osip_message_t* response = bench::osip_parsed(response_text(0, "200", "TCP"));
  osip_killed = 0;
  std::vector<osip_transaction_t*> ended;
  for (auto _ : state) {
    osip_message_t* sent = nullptr;
    osip_message_clone(request, &sent);
    osip_transaction_t* transaction = nullptr;
    osip_transaction_init(&transaction, NICT, peer.osip, sent);
    osip_transaction_add_event(transaction, osip_new_outgoing_sipmessage(sent));
    osip_nict_execute(peer.osip);
    osip_message_t* copy = nullptr;
    osip_message_clone(response, &copy);
    osip_find_transaction_and_add_event(peer.osip, osip_incoming(copy, RCV_STATUS_2XX));
    osip_nict_execute(peer.osip);
    osip_timers_nict_execute(peer.osip);  // Timer K is 0 over TCP: the end
    osip_nict_execute(peer.osip);
    osip_transaction_free(transaction);
  }
  if (osip_killed != static_cast<int>(state.iterations())) state.SkipWithError("a transaction did not complete");
  osip_message_free(request);
  osip_message_free(response);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OptionsRoundTrip_Osip);

}  // namespace

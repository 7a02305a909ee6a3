// Whole transactions through both sides of the SIP transaction layer: a
// client layer and a server layer back to back over in-memory transports
// (orv_sip_memory_transport.h) on one message loop, over "tcp". An item is
// one transaction pair: INVITE, 100 (the server layer's own), 180, 200 and
// the ACK the client's user sends to the transport (RFC 3261 section
// 13.2.2.4); or OPTIONS and 200. Virtual time then runs 32 s, so the
// RFC 6026 Timers L and M end the accepted INVITE transactions.
// peer: libosip2's ICT, IST, NICT and NIST state machines, two osip_t back to
// back: the send callback clones the message (osip_message_t) onto an
// in-memory wire, the other side finds or creates the transaction for it;
// the server's user sends 100, 180 and 200 itself (its IST sends no 100) and
// the client's user the ACK. libosip2 follows RFC 3261 without RFC 6026: its
// INVITE transactions end at the 2xx and arm no timer, so ours do more work
// (two timers per pair). Neither side parses or prints text. Ours draws each
// branch from the secure generator, the peer's requests carry one fixed
// branch. Counter "bytes_per_pair": heap that one live client transaction
// and its server transaction hold together (mallinfo2 around 1024 pairs,
// INVITE pairs after the 180, OPTIONS pairs before the answer).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <osip2/osip.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <utility>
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

constexpr int kLivePairs = 1024;

std::string request_text(const char* method) {
  return std::string(method) +
         " sip:bob@192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKflow1\r\n"
         "From: <sip:alice@example.org>;tag=a1\r\nTo: <sip:bob@example.org>\r\nCall-ID: flow-1@192.0.2.1\r\n"
         "CSeq: 1 " + method + "\r\nContact: <sip:alice@192.0.2.1;transport=tcp>\r\nMax-Forwards: 70\r\n"
         "Content-Length: 0\r\n\r\n";
}

u64 heap_in_use() { return mallinfo2().uordblks; }

// ---- ours ----------------------------------------------------------------

// A request as the reader hands it over, with the destination a user agent sets.
auto_ptr<xml::tree> request_of(const char* method) {
  auto_ptr<xml::tree> request = bench::tree_of(request_text(method));
  const interned_names& n = interned_names::get();
  attribute(request->attributes, n.host).value = stable_string("192.0.2.10");
  attribute(request->attributes, n.port).value = stable_string("5060");
  attribute(request->attributes, n.transport).value = stable_string("tcp");
  return request;
}

struct our_pair {
  message_loop loop;
  memory::stepped_clock clock;
  dns::client resolver{auto_ptr<dns::transport>(make_auto<memory::null_dns_transport>())};
  memory::memory_transport* client_wire = nullptr;
  auto_ptr<layer::transaction> client;
  auto_ptr<layer::transaction> server;
  const auto_ptr<xml::tree> invite = request_of("INVITE");
  bool answer_final = true;
  u64 finals = 0;
  u64 acks = 0;
  u64 errors = 0;

  our_pair() {
    auto near = make_shared<memory::memory_transport>("192.0.2.1", "5060");
    auto far = make_shared<memory::memory_transport>("192.0.2.10", "5060");
    near->peer = far.get();
    far->peer = near.get();
    client_wire = near.get();
    client = make_auto<layer::transaction>(resolver, shared_ptr<layer::abstract_transport>(std::move(near)), "client");
    server = make_auto<layer::transaction>(resolver, shared_ptr<layer::abstract_transport>(std::move(far)), "server");
    client->on_response = layer::transaction::message_callback(
        [this](unsigned long, auto_ptr<xml::tree> response) { client_got(*response); });
    client->on_response_error =
        layer::transaction::error_callback([this](unsigned long, shared_ptr<const error_stack>) { ++errors; });
    server->on_request = layer::transaction::message_callback(
        [this](unsigned long id, auto_ptr<xml::tree> request) { server_got(static_cast<u32>(id), *request); });
    server->on_request_error =
        layer::transaction::error_callback([this](unsigned long, shared_ptr<const error_stack>) { ++errors; });
    server->on_message_authenticate = layer::transaction::message_hook([](xml::tree&) {});
  }
  ~our_pair() {
    client.reset();
    server.reset();
  }

  void client_got(const xml::tree& response) {
    const interned_names& n = interned_names::get();
    if (string_const_ref(response.attributes.get(n.code)) != string_const_ref("200")) return;
    ++finals;
    if (response.child(n.headers).child(n.cseq).attributes.get(n.method) != string_const_ref("INVITE")) return;
    auto_ptr<xml::tree> ack;
    make_ack_for_error_response(ack, *invite, response);
    xml::tree& via = child(child(child(*ack, n.headers), n.via_list), n.via);
    param_entry(child(via, n.params).attributes, "branch").value =
        stable_string(layer::transaction::make_branch());
    client_wire->do_send(std::move(ack));
  }

  void server_got(u32 id, const xml::tree& request) {
    if (id == 0) {
      ++acks;
      return;
    }
    const bool is_invite = request.attributes.get(interned_names::get().method) == string_const_ref("INVITE");
    if (is_invite) answer(id, "180", "Ringing", request);
    if (answer_final) answer(id, "200", "OK", request);
  }

  void answer(u32 id, const char* code, const char* phrase, const xml::tree& request) {
    const interned_names& n = interned_names::get();
    auto_ptr<xml::tree> response;
    make_response(response, code, phrase, request);
    xml::tree& to = child(child(*response, n.headers), n.to);
    param_entry(child(to, n.params).attributes, "tag").value = stable_string("b1");
    server->send_server_response(id, std::move(response));
  }

  void run(const xml::tree& request) {
    client->start_client_transaction(request.clone());
    clock.run_for(layer::transaction::timers::timeout + 1);
  }
};

double our_bytes_per_pair(const char* method) {
  our_pair pair;
  pair.answer_final = false;
  const auto_ptr<xml::tree> request = request_of(method);
  const u64 before = heap_in_use();
  for (int i = 0; i < kLivePairs; ++i) {
    pair.client->start_client_transaction(request->clone());
    memory::stepped_clock::drain();
  }
  const u64 after = heap_in_use();
  if (pair.client->client_count() != kLivePairs || pair.server->server_count() != kLivePairs) std::abort();
  return static_cast<double>(after - before) / kLivePairs;
}

void BM_Flow_Orv(benchmark::State& state, const char* method) {
  const double bytes = our_bytes_per_pair(method);
  our_pair pair;
  const auto_ptr<xml::tree> request = request_of(method);
  const bool is_invite = std::string(method) == "INVITE";
  for (auto _ : state) pair.run(*request);
  const u64 n = static_cast<u64>(state.iterations());
  if (pair.finals != n || pair.acks != (is_invite ? n : 0) || pair.errors != 0 || pair.client->client_count() != 0 ||
      pair.server->server_count() != 0) {
    state.SkipWithError("a transaction pair did not complete");
  }
  state.counters["bytes_per_pair"] = bytes;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Flow_Orv, INVITE, "INVITE");
BENCHMARK_CAPTURE(BM_Flow_Orv, OPTIONS, "OPTIONS");

// ---- libosip2 --------------------------------------------------------------

osip_message_t* osip_response_to(const osip_message_t* request, int code) {
  osip_message_t* response = nullptr;
  osip_message_init(&response);
  osip_message_set_version(response, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(response, code);
  osip_message_set_reason_phrase(response, osip_strdup(osip_message_get_reason(code)));
  osip_via_t* via = nullptr;
  osip_message_get_via(request, 0, &via);
  osip_via_t* via_copy = nullptr;
  osip_via_clone(via, &via_copy);
  osip_list_add(&response->vias, via_copy, -1);
  osip_from_clone(request->from, &response->from);
  osip_to_clone(request->to, &response->to);
  osip_to_set_tag(response->to, osip_strdup("b1"));
  osip_call_id_clone(request->call_id, &response->call_id);
  osip_cseq_clone(request->cseq, &response->cseq);
  return response;
}

type_t osip_incoming_type(const osip_message_t* message) {
  if (MSG_IS_REQUEST(message)) {
    if (MSG_IS_INVITE(message)) return RCV_REQINVITE;
    return MSG_IS_ACK(message) ? RCV_REQACK : RCV_REQUEST;
  }
  if (MSG_IS_STATUS_1XX(message)) return RCV_STATUS_1XX;
  return MSG_IS_STATUS_2XX(message) ? RCV_STATUS_2XX : RCV_STATUS_3456XX;
}

struct osip_pair {
  osip_t* client = nullptr;
  osip_t* server = nullptr;
  std::deque<std::pair<osip_t*, osip_message_t*>> wire;  // (receiver, message)
  std::vector<osip_transaction_t*> ended;
  osip_message_t* ack = nullptr;
  bool answer_final = true;
  u64 finals = 0;
  u64 acks = 0;

  static osip_pair& of(osip_transaction_t* transaction) {
    return *static_cast<osip_pair*>(osip_get_application_context(static_cast<osip_t*>(transaction->config)));
  }

  static int send(osip_transaction_t* transaction, osip_message_t* message, char*, int, int) {
    osip_pair& pair = of(transaction);
    osip_message_t* copy = nullptr;
    osip_message_clone(message, &copy);
    const bool to_server = transaction->ctx_type == ICT || transaction->ctx_type == NICT;
    pair.wire.emplace_back(to_server ? pair.server : pair.client, copy);
    return 0;
  }
  static void kill(int, osip_transaction_t* transaction) {
    osip_remove_transaction(static_cast<osip_t*>(transaction->config), transaction);
    of(transaction).ended.push_back(transaction);
  }
  static void client_final(int, osip_transaction_t* transaction, osip_message_t*) {
    osip_pair& pair = of(transaction);
    ++pair.finals;
    if (transaction->ctx_type != ICT) return;
    osip_message_t* copy = nullptr;
    osip_message_clone(pair.ack, &copy);
    pair.wire.emplace_back(pair.server, copy);
  }
  static void respond(osip_transaction_t* transaction, osip_message_t* request, int code) {
    osip_transaction_add_event(transaction, osip_new_outgoing_sipmessage(osip_response_to(request, code)));
  }
  static void invite_received(int, osip_transaction_t* transaction, osip_message_t* request) {
    respond(transaction, request, 100);
    respond(transaction, request, 180);
    if (of(transaction).answer_final) respond(transaction, request, 200);
  }
  static void options_received(int, osip_transaction_t* transaction, osip_message_t* request) {
    if (of(transaction).answer_final) respond(transaction, request, 200);
  }

  osip_pair() {
    for (osip_t** side : {&client, &server}) {
      osip_init(side);
      osip_set_application_context(*side, this);
      osip_set_cb_send_message(*side, &send);
      for (int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                       OSIP_NIST_KILL_TRANSACTION}) {
        osip_set_kill_transaction_callback(*side, kind, &kill);
      }
    }
    ack = bench::osip_parsed(request_text("ACK"));  // after osip_init(): it readies the parser
    osip_set_message_callback(client, OSIP_ICT_STATUS_2XX_RECEIVED, &client_final);
    osip_set_message_callback(client, OSIP_NICT_STATUS_2XX_RECEIVED, &client_final);
    osip_set_message_callback(server, OSIP_IST_INVITE_RECEIVED, &invite_received);
    osip_set_message_callback(server, OSIP_NIST_OPTIONS_RECEIVED, &options_received);
  }
  ~osip_pair() {
    pump();
    for (osip_t* side : {client, server}) {
      for (osip_list_t* list : {&side->osip_ict_transactions, &side->osip_ist_transactions,
                                &side->osip_nict_transactions, &side->osip_nist_transactions}) {
        while (osip_list_size(list) > 0) {
          auto* transaction = static_cast<osip_transaction_t*>(osip_list_get(list, 0));
          osip_remove_transaction(side, transaction);
          osip_transaction_free(transaction);
        }
      }
      osip_release(side);
    }
    osip_message_free(ack);
  }

  i32 live() {
    i32 count = 0;
    for (osip_t* side : {client, server}) {
      count += osip_list_size(&side->osip_ict_transactions) + osip_list_size(&side->osip_ist_transactions) +
               osip_list_size(&side->osip_nict_transactions) + osip_list_size(&side->osip_nist_transactions);
    }
    return count;
  }

  // What osip_parse() hands over for a received message, without the text:
  // the event goes to its transaction, a new request opens one.
  void receive(osip_t* side, osip_message_t* message) {
    auto* event = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
    event->type = osip_incoming_type(message);
    event->transactionid = 0;
    event->sip = message;
    if (osip_find_transaction_and_add_event(side, event) == OSIP_SUCCESS) return;
    if (event->type == RCV_REQINVITE || event->type == RCV_REQUEST) {
      osip_transaction_t* transaction = osip_create_transaction(side, event);
      if (transaction != nullptr) {
        osip_transaction_add_event(transaction, event);
        return;
      }
    }
    if (event->type == RCV_REQACK) ++acks;  // the ACK of a 2xx: the dialog's, not a transaction's
    osip_event_free(event);
  }

  void pump() {
    do {
      while (!wire.empty()) {
        const auto [side, message] = wire.front();
        wire.pop_front();
        receive(side, message);
      }
      for (osip_t* side : {client, server}) {
        osip_ict_execute(side);
        osip_ist_execute(side);
        osip_nict_execute(side);
        osip_nist_execute(side);
        osip_timers_ict_execute(side);
        osip_timers_ist_execute(side);
        osip_timers_nict_execute(side);
        osip_timers_nist_execute(side);
      }
      for (osip_transaction_t* transaction : ended) osip_transaction_free(transaction);
      ended.clear();
    } while (!wire.empty());
  }

  // Timers J and K are 0 over "tcp", yet fire only once the wall clock has
  // passed their start: in the timed loop the next item's pump ends them.
  void settle() {
    for (int tries = 0; tries < 1000 && live() != 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      pump();
    }
  }

  void start(const osip_message_t* request) {
    osip_message_t* sent = nullptr;
    osip_message_clone(request, &sent);
    osip_transaction_t* transaction = nullptr;
    osip_transaction_init(&transaction, MSG_IS_INVITE(sent) ? ICT : NICT, client, sent);
    osip_transaction_add_event(transaction, osip_new_outgoing_sipmessage(sent));
  }
};

double osip_bytes_per_pair(const char* method) {
  osip_pair pair;
  pair.answer_final = false;
  osip_message_t* request = bench::osip_parsed(request_text(method));
  const u64 before = heap_in_use();
  for (int i = 0; i < kLivePairs; ++i) {
    // Distinct branches, or the server side would take each for a retransmission.
    osip_message_t* copy = nullptr;
    osip_message_clone(request, &copy);
    osip_via_t* via = nullptr;
    osip_message_get_via(copy, 0, &via);
    osip_generic_param_t* branch = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    osip_free(branch->gvalue);
    branch->gvalue = osip_strdup(("z9hG4bKlive" + std::to_string(i)).c_str());
    pair.start(copy);
    osip_message_free(copy);
    pair.pump();
  }
  const u64 after = heap_in_use();
  osip_message_free(request);
  if (pair.live() != 2 * kLivePairs) std::abort();
  return static_cast<double>(after - before) / kLivePairs;
}

void BM_Flow_Osip(benchmark::State& state, const char* method) {
  const double bytes = osip_bytes_per_pair(method);
  osip_pair pair;
  osip_message_t* request = bench::osip_parsed(request_text(method));
  const bool is_invite = std::string(method) == "INVITE";
  for (auto _ : state) {
    pair.start(request);
    pair.pump();
  }
  pair.settle();
  const u64 n = static_cast<u64>(state.iterations());
  if (pair.finals != n || pair.acks != (is_invite ? n : 0) || pair.live() != 0) {
    state.SkipWithError("a transaction pair did not complete");
  }
  osip_message_free(request);
  state.counters["bytes_per_pair"] = bytes;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Flow_Osip, INVITE, "INVITE");
BENCHMARK_CAPTURE(BM_Flow_Osip, OPTIONS, "OPTIONS");

}  // namespace

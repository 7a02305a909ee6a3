// Fuzz target of the SIP transaction layer: received requests and
// responses, the user's answers, new client transactions and the passing of
// (virtual) time in any order, over an in-memory transport.
// Input: chunks separated by 0xff; a chunk's first byte picks the step:
//   0 mod 4: the rest is a datagram the transport received;
//   1 mod 4: time moves on by the next byte times 250 ms;
//   2 mod 4: the user answers the last request delivered to it with 100,
//            180, 200 or 486 (the next byte picks), which may be refused;
//   3 mod 4: the user starts an OPTIONS (next byte even) or INVITE over
//            udp (next byte below 128) or tcp.
// Received datagrams reach the layer as the channels hand them on: read
// as a datagram, and not when the reader flags a field the printer refuses.
// Properties: the server table never passes its cap; every id delivered
// with a request is the next one (each transaction's request reaches the
// user once; 0 only for ACKs); every message the layer hands to the
// transport prints (100 Trying, 400, 503, retransmissions, ACKs, the
// user's answers), and so does every accepted message and the 200 a user
// would answer a request with (the printer's refusal is a finding); nothing
// leaks when the layer goes (the sanitizers check), whatever the messages
// matched or not.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "orv_exception.h"
#include "orv_fuzz_check.h"
#include "orv_message_loop.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_memory_transport.h"
#include "orv_sip_printer.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"

namespace {

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;

constexpr i32 kCap = 8;

bool prints(const xml::tree& message) {
  string text;
  return try_print_message(text, message, print_options{});
}

auto_ptr<xml::tree> outgoing(bool invite, bool udp) {
  const interned_names& n = interned_names::get();
  auto_ptr<xml::tree> request = make_auto<xml::tree>(n.request);
  attribute(request->attributes, n.method).value = stable_string(invite ? "INVITE" : "OPTIONS");
  attribute(request->attributes, n.request_uri).value = stable_string("sip:bob@192.0.2.10");
  attribute(request->attributes, n.host).value = stable_string("192.0.2.10");
  attribute(request->attributes, n.port).value = stable_string("5060");
  attribute(request->attributes, n.transport).value = udp ? n.udp : stable_string("tcp");
  xml::tree& headers = child(*request, n.headers);
  attribute(child(headers, n.cseq).attributes, n.method).value = request->attributes.get(n.method);
  child(headers, n.call_id).data = stable_string("fuzz@192.0.2.1");
  child(headers, n.from);
  child(headers, n.to);
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  message_loop loop;
  memory::stepped_clock clock;
  {
    dns::client resolver{auto_ptr<dns::transport>(make_auto<memory::null_dns_transport>())};
    auto carrier = make_shared<memory::memory_transport>();
    memory::memory_transport* transport = carrier.get();
    transport->on_send = callback<void(const xml::tree&)>([](const xml::tree& sent) { ORV_FUZZ_CHECK(prints(sent)); });
    layer::transaction_options limits;
    limits.max_server_transactions = kCap;
    layer::transaction layer(resolver, shared_ptr<layer::abstract_transport>(std::move(carrier)), "fuzz", limits);
    u32 opened = 0;  // server ids handed out, as seen by the user
    u32 last_id = 0;
    auto_ptr<xml::tree> last_request;
    layer.on_request = layer::transaction::message_callback([&](unsigned long id, auto_ptr<xml::tree> request) {
      const bool ack = request->attributes.get("method") == string_const_ref("ACK");
      ORV_FUZZ_CHECK(id != 0 || ack);
      // A request reaches the user once, when its transaction opens.
      ORV_FUZZ_CHECK(id == 0 || id == opened + 1);
      if (!ack) {
        auto_ptr<xml::tree> answer;
        make_response(answer, "200", "Fuzz", *request);
        ORV_FUZZ_CHECK(prints(*answer));
      }
      if (id != 0) {
        opened = static_cast<u32>(id);
        last_id = static_cast<u32>(id);
        last_request = std::move(request);
      }
    });
    layer.on_request_error = layer::transaction::error_callback([](unsigned long, shared_ptr<const error_stack>) {});
    layer.on_response = layer::transaction::message_callback([](unsigned long, auto_ptr<xml::tree>) {});
    layer.on_response_error = layer::transaction::error_callback([](unsigned long, shared_ptr<const error_stack>) {});
    layer.on_message_authenticate = layer::transaction::message_hook([](xml::tree&) {});

    size_t start = 0;
    while (start < size) {
      size_t end = start;
      while (end < size && data[end] != 0xff) ++end;
      if (end > start) {
        const uint8_t op = data[start] & 3;
        const uint8_t arg = end - start > 1 ? data[start + 1] : 0;
        if (op == 0) {
          layer::message::reader in(layer::message::framing::datagram);
          layer::message::received_queue out;
          (void)in.feed(out, string_const_ref(reinterpret_cast<const char*>(data + start + 1),
                                              static_cast<i32>(end - start - 1)));
          if (auto_ptr<layer::message::raw_message> raw = out.pop()) {
            if (raw->tree && !raw->flaws.has(flaw::unprintable_field)) {
              ORV_FUZZ_CHECK(prints(*raw->tree));
              const interned_names& n = interned_names::get();
              attribute(raw->tree->attributes, n.host).value = stable_string("192.0.2.1");
              attribute(raw->tree->attributes, n.port).value = stable_string("5060");
              attribute(raw->tree->attributes, n.transport).value = n.udp;
              if (raw->tree->name == n.request) {
                transport->request_received(std::move(raw->tree));
              } else {
                transport->response_received(std::move(raw->tree));
              }
            }
          }
        } else if (op == 1) {
          clock.run_for(i64(arg) * 250);
        } else if (op == 2 && last_request) {
          static const char* const codes[] = {"100", "180", "200", "486"};
          auto_ptr<xml::tree> response;
          make_response(response, codes[arg % 4], "Fuzz", *last_request);
          try {
            layer.send_server_response(last_id, std::move(response));
          } catch (const general_exception&) {
            // A response after the final one is refused; the caller's error.
          }
        } else if (op == 3) {
          (void)layer.start_client_transaction(outgoing((arg & 1) != 0, arg < 128));
        }
        memory::stepped_clock::drain();
        ORV_FUZZ_CHECK(layer.server_count() <= kCap);
      }
      start = end + 1;
    }
    clock.run_for(100000);
    ORV_FUZZ_CHECK(layer.server_count() <= kCap);
  }
  memory::stepped_clock::drain();
  return 0;
}

// orv_sip_layer_test_support.h: the transaction layer on a fake transport
// and a fake DNS transport, on virtual time. The fake SIP transport records
// every message the layer sends with the virtual time of the send; the test
// plays the peer by handing messages to the layer as the transport would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_test_messages.h"
#include "orv_sip_tree.h"
#include "orv_test_clock.h"
#include "orv_test_support.h"

namespace orv::network::sip::testing {

using testing_support::std_text;

// A DNS client asking `server` over a fake transport (set into `fake`),
// whose questions the test answers through fake->complete().
inline auto_ptr<dns::client> fake_dns_client(dns::testing::fake_transport*& fake, const address& server) {
  auto_ptr<dns::testing::fake_transport> owned = make_auto<dns::testing::fake_transport>();
  fake = owned.get();
  auto_ptr<dns::client> made = make_auto<dns::client>(auto_ptr<dns::transport>(std::move(owned)));
  dns::client::options servers;
  servers.nameservers.push_back(server);
  made->set_options(servers);
  return made;
}

class fake_sip_transport final : public layer::abstract_transport {
 public:
  struct sent {
    i64 at_ms;
    auto_ptr<xml::tree> message;
    // "INVITE", "ACK", ... for a request; the code for a response.
    std::string what() const {
      const interned_names& n = interned_names::get();
      return std_text(message->name == n.request ? message->attributes.get(n.method) : message->attributes.get(n.code));
    }
    std::string attribute(const char* key) const { return std_text(message->attributes.get(key)); }
  };

  // Times are milliseconds since `origin_ms` on the clock.
  fake_sip_transport(testing_support::virtual_clock& clock, i64 origin_ms) : clock_(clock), origin_ms_(origin_ms) {}
  const shared_ptr<orv::message::dispatcher>& dispatcher() const override { return none_; }
  void do_send(auto_ptr<xml::tree>&& message) override {
    if (fail_sends) throw general_exception("fake transport: send failed");
    if (message_pre_send) message_pre_send(*message);
    log.push_back(sent{clock_.elapsed_ms() - origin_ms_, std::move(message)});
  }

  // "INVITE@0 INVITE@2000 ..." of what was sent.
  std::string schedule() const {
    std::string out;
    for (const sent& s : log) out += (out.empty() ? "" : " ") + s.what() + "@" + std::to_string(s.at_ms);
    return out;
  }

  std::vector<sent> log;
  bool fail_sends = false;

 private:
  testing_support::virtual_clock& clock_;
  i64 origin_ms_;
  shared_ptr<orv::message::dispatcher> none_;
};

// The branch of a message's first Via.
inline std::string branch_of(const xml::tree& message) {
  const interned_names& n = interned_names::get();
  const xml::tree* via = message.children.find_path3(n.headers, n.via_list, n.via);
  return via == nullptr ? std::string() : std_text(via->child(n.params).attributes.get("branch"));
}

// What the layer delivered to its user.
struct delivered {
  std::string kind;  // "request", "response", "request-error", "response-error"
  unsigned long id;
  i64 at_ms;
  auto_ptr<xml::tree> message;
  shared_ptr<const error_stack> error;

  std::string what() const {
    if (error) return kind + "#" + std::to_string(id) + ":" + std::to_string((*error)[0].code);
    const interned_names& n = interned_names::get();
    const stable_string& first =
        message->name == n.request ? message->attributes.get(n.method) : message->attributes.get(n.code);
    return kind + "#" + std::to_string(id) + ":" + std_text(first);
  }
};

class layer_fixture : public ::testing::Test {
 protected:
  layer_fixture() : layer_fixture(layer::transaction_options()) {}
  explicit layer_fixture(const layer::transaction_options& limits) {
    resolver_ = fake_dns_client(dns_, dns_server_);
    make_layer(limits);
  }

  // A new layer on a new transport; times count from now.
  void make_layer(const layer::transaction_options& limits = layer::transaction_options()) {
    layer_.reset();
    deliveries_.clear();
    authenticated_ = 0;
    origin_ms_ = clock_.elapsed_ms();
    auto carrier = make_shared<fake_sip_transport>(clock_, origin_ms_);
    transport_ = carrier.get();
    layer_ = make_auto<layer::transaction>(*resolver_, shared_ptr<layer::abstract_transport>(std::move(carrier)),
                                           "test", limits);
    layer_->on_request = layer::transaction::message_callback(
        [this](unsigned long id, auto_ptr<xml::tree> m) { record("request", id, std::move(m)); });
    layer_->on_response = layer::transaction::message_callback(
        [this](unsigned long id, auto_ptr<xml::tree> m) { record("response", id, std::move(m)); });
    layer_->on_request_error = layer::transaction::error_callback(
        [this](unsigned long id, shared_ptr<const error_stack> e) { record_error("request-error", id, e); });
    layer_->on_response_error = layer::transaction::error_callback(
        [this](unsigned long id, shared_ptr<const error_stack> e) { record_error("response-error", id, e); });
    layer_->on_message_authenticate = layer::transaction::message_hook([this](xml::tree&) { ++authenticated_; });
  }

  void record(const char* kind, unsigned long id, auto_ptr<xml::tree> m) {
    deliveries_.push_back(delivered{kind, id, clock_.elapsed_ms() - origin_ms_, std::move(m), {}});
  }
  void record_error(const char* kind, unsigned long id, const shared_ptr<const error_stack>& e) {
    deliveries_.push_back(delivered{kind, id, clock_.elapsed_ms() - origin_ms_, {}, e});
  }
  std::string deliveries() const {
    std::string out;
    for (const delivered& d : deliveries_) out += (out.empty() ? "" : " ") + d.what() + "@" + std::to_string(d.at_ms);
    return out;
  }

  // A request to send, with the channel attributes a user agent sets.
  static auto_ptr<xml::tree> outgoing(const std::string& method, const std::string& transport,
                                      const std::string& host = "192.0.2.10", const std::string& uri = "") {
    const std::string target = uri.empty() ? "sip:bob@" + host : uri;
    auto_ptr<xml::tree> request = tree_of(method + " " + target + " SIP/2.0\n" +
                                          "Via: SIP/2.0/UDP 192.0.2.1:5060\n"
                                          "From: <sip:alice@example.org>;tag=a1\n"
                                          "To: <" + target + ">\n"
                                          "Call-ID: out-1@192.0.2.1\n"
                                          "CSeq: 1 " + method + "\n"
                                          "Max-Forwards: 70\n"
                                          "Content-Length: 0\n\n");
    const interned_names& n = interned_names::get();
    attribute(request->attributes, n.host).value = stable_string(testing_support::view_of(host));
    attribute(request->attributes, n.port).value = stable_string("5060");
    if (!transport.empty()) attribute(request->attributes, n.transport).value = stable_string(testing_support::view_of(transport));
    return request;
  }

  // The peer's response with `code` to the request sent at `index`.
  auto_ptr<xml::tree> answer_to(std::size_t index, const char* code, const char* to_tag = "b1") {
    auto_ptr<xml::tree> response;
    make_response(response, code, "Phrase", *transport_->log.at(index).message);
    if (to_tag != nullptr && code[0] != '1') {
      const interned_names& n = interned_names::get();
      xml::tree& to = child(child(*response, n.headers), n.to);
      param_entry(child(to, n.params).attributes, "tag").value = stable_string(to_tag);
    }
    return response;
  }
  void receive_response(auto_ptr<xml::tree>&& response) {
    transport_->response_received(std::move(response));
  }

  // A request arriving on a channel.
  void receive_request(auto_ptr<xml::tree>&& request, const char* transport = "udp") {
    const interned_names& n = interned_names::get();
    attribute(request->attributes, n.host).value = stable_string("192.0.2.1");
    attribute(request->attributes, n.port).value = stable_string("5060");
    attribute(request->attributes, n.transport).value = stable_string(testing_support::view_of(transport));
    transport_->request_received(std::move(request));
  }

  message_loop loop_;
  testing_support::virtual_clock clock_;
  const address dns_server_ = dns::testing::ipv4_address("192.0.2.53", 53);
  dns::testing::fake_transport* dns_ = nullptr;
  auto_ptr<dns::client> resolver_;
  fake_sip_transport* transport_ = nullptr;
  auto_ptr<layer::transaction> layer_;
  std::vector<delivered> deliveries_;
  int authenticated_ = 0;
  i64 origin_ms_ = 0;
};

}  // namespace orv::network::sip::testing

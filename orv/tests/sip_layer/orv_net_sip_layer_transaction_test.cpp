#include "orv_net_sip_layer_transaction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orv_sip_layer_test_support.h"
#include "orv_sip_error.h"

namespace orv::network::sip::testing {
namespace {

using layer::transaction;

// ---- Client transactions -------------------------------------------------

// A client transaction's life on virtual time: what the layer sends and
// delivers when the peer answers (or not) at given times.
struct client_case {
  const char* name;
  const char* method;
  const char* transport;
  std::vector<std::pair<i64, const char*>> answers;  // at ms, code
  i64 run_ms;
  const char* sent;
  const char* delivered;
  bool alive_at_end;
};

const client_case kClientCases[] = {
    {"invite udp unanswered", "INVITE", "udp", {}, 40000,
     "INVITE@0 INVITE@2000 INVITE@6000 INVITE@14000 INVITE@30000", "response-error#1:4@32000", false},
    {"options udp unanswered", "OPTIONS", "udp", {}, 40000,
     "OPTIONS@0 OPTIONS@2000 OPTIONS@6000 OPTIONS@10000 OPTIONS@14000 OPTIONS@18000 OPTIONS@22000 OPTIONS@26000 "
     "OPTIONS@30000",
     "response-error#1:4@32000", false},
    {"invite tcp unanswered", "INVITE", "tcp", {}, 40000, "INVITE@0", "response-error#1:4@32000", false},
    {"100 keeps non-invite retransmitting at 4 s", "OPTIONS", "udp", {{500, "100"}}, 11000,
     "OPTIONS@0 OPTIONS@2000 OPTIONS@6000 OPTIONS@10000", "response#1:100@500", true},
    {"180 stops both invite timers", "INVITE", "udp", {{1000, "180"}}, 100000, "INVITE@0", "response#1:180@1000",
     true},
    {"486 acked once, again for its retransmission, ended by timer D", "INVITE", "udp",
     {{1000, "486"}, {5000, "486"}}, 41001, "INVITE@0 ACK@1000 ACK@5000", "response#1:486@1000", false},
    {"486 over tls+sip: ends right after the ack", "INVITE", "tls+sip:", {{1000, "486"}}, 1000,
     "INVITE@0 ACK@1000", "response#1:486@1000", false},
    {"every 200 delivered, timer M ends silently", "INVITE", "udp", {{1000, "200"}, {3000, "200"}, {5000, "200"}},
     33001, "INVITE@0", "response#1:200@1000 response#1:200@3000 response#1:200@5000", false},
    {"non-invite 200 over udp: timer K", "OPTIONS", "udp", {{1000, "200"}}, 6000, "OPTIONS@0",
     "response#1:200@1000", false},
    {"non-invite 200 over tcp ends at once", "OPTIONS", "tcp", {{1000, "200"}}, 1000, "OPTIONS@0",
     "response#1:200@1000", false},
};

class ClientTransaction : public layer_fixture {};

TEST_F(ClientTransaction, TimerSchedules) {
  for (const client_case& c : kClientCases) {
    SCOPED_TRACE(c.name);
    make_layer();
    ASSERT_EQ(layer_->start_client_transaction(outgoing(c.method, c.transport)), 1u);
    i64 now = 0;
    for (const auto& [at, code] : c.answers) {
      clock_.run_for(at - now);
      now = at;
      receive_response(answer_to(0, code));
    }
    clock_.run_for(c.run_ms - now);
    EXPECT_EQ(transport_->schedule(), c.sent);
    EXPECT_EQ(deliveries(), c.delivered);
    EXPECT_EQ(layer_->client_count(), c.alive_at_end ? 1 : 0);
  }
}

TEST_F(ClientTransaction, AckForAFailureIsAuthenticatedAndCarriesTheResponsesTag) {
  layer_->start_client_transaction(outgoing("INVITE", "udp"));
  EXPECT_EQ(authenticated_, 1);
  receive_response(answer_to(0, "486", "peer-tag"));
  ASSERT_EQ(transport_->schedule(), "INVITE@0 ACK@0");
  EXPECT_EQ(authenticated_, 2);
  const xml::tree& ack = *transport_->log[1].message;
  const interned_names& n = interned_names::get();
  EXPECT_EQ(std_text(ack.child(n.headers).child(n.to).child(n.params).attributes.get("tag")), "peer-tag");
  // The ACK carries the INVITE's branch (RFC 3261 section 17.1.1.3).
  EXPECT_EQ(branch_of(ack), branch_of(*transport_->log[0].message));
}

TEST_F(ClientTransaction, IdsCountUpAndAreNeverReused) {
  EXPECT_EQ(layer_->start_client_transaction(outgoing("OPTIONS", "tcp")), 1u);
  EXPECT_EQ(layer_->start_client_transaction(outgoing("OPTIONS", "tcp")), 2u);
  layer_->terminate_client_transaction(1);
  layer_->terminate_client_transaction(77);  // names nothing: nothing happens
  EXPECT_EQ(layer_->start_client_transaction(outgoing("OPTIONS", "tcp")), 3u);
  EXPECT_EQ(layer_->client_count(), 2);
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "");
}

TEST_F(ClientTransaction, MissingCallbackThrowsAndAFailedFirstSendLeavesNothing) {
  EXPECT_THROW(layer_->start_client_transaction(outgoing("OPTIONS", "udp"), nullptr, layer_->on_response_error),
               general_exception);
  transport_->fail_sends = true;
  EXPECT_THROW(layer_->start_client_transaction(outgoing("OPTIONS", "udp")), general_exception);
  EXPECT_EQ(layer_->client_count(), 0);
  clock_.run_for(40000);
  EXPECT_EQ(deliveries(), "");
}

TEST_F(ClientTransaction, ResponsesMatchByBranchAndCSeqMethod) {
  layer_->start_client_transaction(outgoing("INVITE", "udp"));
  auto_ptr<xml::tree> cancel = layer_->create_cancel(1);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(layer_->start_client_transaction(std::move(cancel)), 2u);
  ASSERT_EQ(transport_->schedule(), "INVITE@0 CANCEL@0");
  // The CANCEL keeps the INVITE's branch; its 200 goes to the CANCEL.
  EXPECT_EQ(branch_of(*transport_->log[1].message), branch_of(*transport_->log[0].message));
  receive_response(answer_to(1, "200"));
  receive_response(answer_to(0, "487"));
  // Unmatched responses vanish: an unknown branch, no Via, a wrong method.
  auto_ptr<xml::tree> stray = answer_to(0, "200");
  stray->children[0]->children.erase_named("Via-List");
  receive_response(std::move(stray));
  auto_ptr<xml::tree> other = answer_to(0, "200");
  attribute(child(child(*other, interned_names::get().headers), interned_names::get().cseq).attributes,
            interned_names::get().method)
      .value = stable_string("BYE");
  receive_response(std::move(other));
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "response#2:200@0 response#1:487@0");
}

TEST_F(ClientTransaction, CreateCancelCopiesTheRequestsRouteAndCSeqNumber) {
  auto_ptr<xml::tree> invite = outgoing("INVITE", "udp");
  child(child(*invite, interned_names::get().headers), interned_names::get().route_list);
  layer_->start_client_transaction(std::move(invite));
  auto_ptr<xml::tree> cancel = layer_->create_cancel(1);
  ASSERT_TRUE(cancel);
  const interned_names& n = interned_names::get();
  EXPECT_EQ(std_text(cancel->attributes.get(n.method)), "CANCEL");
  EXPECT_EQ(std_text(cancel->attributes.get(n.request_uri)), "sip:bob@192.0.2.10");
  const xml::tree& cseq = cancel->child(n.headers).child(n.cseq);
  EXPECT_EQ(std_text(cseq.data), "1");
  EXPECT_EQ(std_text(cseq.attributes.get(n.method)), "CANCEL");
  EXPECT_NE(cancel->children.find_path2(n.headers, n.route_list), nullptr);
  EXPECT_FALSE(layer_->create_cancel(9));
  layer_->terminate_client_transaction(1);
  EXPECT_FALSE(layer_->create_cancel(1));
}

TEST_F(ClientTransaction, APostedResponseOutlivesItsTransactionButNotTheLayer) {
  layer_->start_client_transaction(outgoing("OPTIONS", "tcp"));
  receive_response(answer_to(0, "100"));
  layer_->terminate_client_transaction(1);
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "response#1:100@0");

  layer_->start_client_transaction(outgoing("OPTIONS", "tcp"));
  receive_response(answer_to(1, "100"));
  layer_.reset();
  clock_.run_for(40000);
  EXPECT_EQ(deliveries(), "response#1:100@0");
}

TEST(SipBranch, TwentyThreeCharactersBehindTheCookieAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string branch = std_text(transaction::make_branch());
    ASSERT_EQ(branch.size(), 23u);
    EXPECT_EQ(branch.substr(0, 7), "z9hG4bK");
    for (const char c : branch.substr(7)) EXPECT_TRUE(ascii::is_alnum(c)) << branch;
    seen.insert(branch);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Stateless sends: a request but a CANCEL gets a fresh branch (creating the
// Via chain it needs), a response leaves unchanged; the request hook sees
// each once and no transaction is made.
TEST_F(ClientTransaction, StatelessSendsSetBranchesLikeTransactions) {
  const interned_names& n = interned_names::get();
  auto_ptr<xml::tree> options = outgoing("OPTIONS", "udp");
  const std::string old_branch = branch_of(*options);
  auto_ptr<xml::tree> cancel = outgoing("CANCEL", "udp");
  const std::string cancel_branch = branch_of(*cancel);
  auto_ptr<xml::tree> bare = make_auto<xml::tree>(n.request);
  attribute(bare->attributes, n.method).value = stable_string("MESSAGE");
  attribute(bare->attributes, n.host).value = stable_string("192.0.2.10");
  auto_ptr<xml::tree> response;
  make_response(response, "200", "OK", *outgoing("NOTIFY", "udp"));
  const std::string response_branch = branch_of(*response);

  for (auto_ptr<xml::tree>* each : {&options, &cancel, &bare, &response}) layer_->send_stateless(std::move(*each));
  EXPECT_FALSE(options);
  ASSERT_EQ(transport_->log.size(), 4u);
  const std::string fresh = branch_of(*transport_->log[0].message);
  EXPECT_EQ(fresh.size(), 23u);
  EXPECT_EQ(fresh.substr(0, 7), "z9hG4bK");
  EXPECT_NE(fresh, old_branch);
  EXPECT_EQ(branch_of(*transport_->log[1].message), cancel_branch);
  EXPECT_EQ(branch_of(*transport_->log[2].message).size(), 23u);
  EXPECT_EQ(branch_of(*transport_->log[3].message), response_branch);
  EXPECT_EQ(authenticated_, 4);
  EXPECT_EQ(layer_->client_count(), 0);
}

// ---- Transport errors ---------------------------------------------------------

auto_ptr<layer::abstract_transport::error_info> channel_failure(const char* transport, const char* host,
                                                                const char* port, i32 code) {
  auto_ptr<layer::abstract_transport::error_info> info = make_auto<layer::abstract_transport::error_info>();
  info->transport = transport;
  info->addresses.push_back({host, port, {}});
  info->error.add(error::domain(), code, ORV_HERE);
  return info;
}

TEST_F(ClientTransaction, TransportErrorsReachTheConcernedTransactionsAndTheUser) {
  int raw = 0;
  layer_->on_transport_error =
      layer::abstract_transport::error_callback([&raw](auto_ptr<layer::abstract_transport::error_info>) { ++raw; });
  layer_->start_client_transaction(outgoing("OPTIONS", "tcp"));
  layer_->start_client_transaction(outgoing("OPTIONS", "tcp", "192.0.2.99"));
  transport_->error(channel_failure("tcp", "192.0.2.10", "5060", error::transport_disconnected));
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "response-error#1:3@0");
  EXPECT_EQ(layer_->client_count(), 1);
  EXPECT_EQ(raw, 1);
  // One that concerns nobody still reaches the user.
  transport_->error(channel_failure("udp", "192.0.2.77", "5060", error::transport_dead_channel));
  clock_.run_for(0);
  EXPECT_EQ(raw, 2);
}

// ---- Server transactions ------------------------------------------------------

std::string incoming_text(const std::string& method, const std::string& branch, const std::string& extra = "",
                          const std::string& cseq_method = "") {
  std::string via = "Via: SIP/2.0/UDP 192.0.2.1:5060";
  if (!branch.empty()) via += ";branch=" + branch;
  return method + " sip:bob@192.0.2.2 SIP/2.0\n" + via + "\n" +
         "From: <sip:alice@example.org>;tag=f1\n"
         "To: <sip:bob@example.org>\n"
         "Call-ID: in-1@192.0.2.1\n"
         "CSeq: 5 " + (cseq_method.empty() ? method : cseq_method) + "\n" + extra +
         "Max-Forwards: 70\n"
         "Content-Length: 0\n\n";
}
auto_ptr<xml::tree> incoming(const std::string& method, const std::string& branch = "z9hG4bKabc1",
                             const std::string& extra = "") {
  return tree_of(incoming_text(method, branch, extra));
}

class ServerTransaction : public layer_fixture {
 protected:
  // The user's response to the server transaction `id`'s request.
  auto_ptr<xml::tree> respond(unsigned long id, const char* code) {
    for (const delivered& d : deliveries_) {
      if (d.id == id && d.message && d.kind == "request") {
        auto_ptr<xml::tree> response;
        make_response(response, code, "Phrase", *d.message);
        const interned_names& n = interned_names::get();
        param_entry(child(child(child(*response, n.headers), n.to), n.params).attributes, "tag").value =
            stable_string("srv");
        return response;
      }
    }
    ADD_FAILURE() << "no request " << id;
    return {};
  }
};

TEST_F(ServerTransaction, InviteGetsTryingAndRetransmissionsGetTheLastResponse) {
  receive_request(incoming("INVITE"));
  EXPECT_EQ(transport_->schedule(), "100@0");
  EXPECT_EQ(authenticated_, 1);
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "request#1:INVITE@0");
  receive_request(incoming("INVITE"));  // retransmission: the 100 again
  layer_->send_server_response(1, respond(1, "180"));
  receive_request(incoming("INVITE"));  // now the 180
  layer_->send_server_response(1, respond(1, "200"));
  receive_request(incoming("INVITE"));  // after a 2xx: nothing
  layer_->send_server_response(1, respond(1, "200"));  // the user's own retransmission
  receive_request(incoming("ACK"));     // the 2xx's ACK goes to the user
  clock_.run_for(0);
  EXPECT_EQ(transport_->schedule(), "100@0 100@0 180@0 180@0 200@0 200@0");
  EXPECT_EQ(deliveries(), "request#1:INVITE@0 request#0:ACK@0");
  clock_.run_for(32000);  // Timer L
  EXPECT_EQ(layer_->server_count(), 0);
  EXPECT_EQ(layer_->incoming_requests().bucket(9).size(), 1);
}

// A server transaction whose start throws (its 100 Trying cannot be sent,
// by the transport or the user's hook) ends at once: no record, no
// delivery, and its id is spent, so no two transactions share one.
TEST_F(ServerTransaction, AStartThatThrowsLeavesNoRecordAndSpendsItsId) {
  const char* const causes[] = {"transport", "hook"};
  for (const char* cause : causes) {
    SCOPED_TRACE(cause);
    make_layer();
    if (std::string(cause) == "transport") {
      transport_->fail_sends = true;
    } else {
      layer_->on_message_authenticate =
          transaction::message_hook([](xml::tree&) { throw general_exception("hook refused"); });
    }
    receive_request(incoming("INVITE", "z9hG4bKfail"));
    EXPECT_EQ(layer_->server_count(), 0);
    transport_->fail_sends = false;
    layer_->on_message_authenticate = transaction::message_hook([](xml::tree&) {});
    receive_request(incoming("INVITE", "z9hG4bKok1"));
    receive_request(incoming("OPTIONS", "z9hG4bKok2"));
    // The failed request's retransmission starts a transaction of its own.
    receive_request(incoming("INVITE", "z9hG4bKfail"));
    clock_.run_for(0);
    EXPECT_EQ(deliveries(), "request#2:INVITE@0 request#3:OPTIONS@0 request#4:INVITE@0");
    EXPECT_EQ(layer_->server_count(), 3);
    layer_->send_server_response(2, respond(2, "486"));
    layer_->send_server_response(4, respond(4, "200"));
    EXPECT_EQ(transport_->schedule(), "100@0 100@0 486@0 200@0");
  }
}

TEST_F(ServerTransaction, FailureIsRepeatedUntilTheAckOrTimerH) {
  receive_request(incoming("INVITE"));
  clock_.run_for(0);
  layer_->send_server_response(1, respond(1, "486"));
  clock_.run_for(40000);
  EXPECT_EQ(transport_->schedule(),
            "100@0 486@0 486@2000 486@6000 486@10000 486@14000 486@18000 486@22000 486@26000 486@30000");
  EXPECT_EQ(deliveries(), "request#1:INVITE@0 request-error#1:4@32000");
  EXPECT_EQ(layer_->server_count(), 0);

  // With the ACK: absorbed, Timer G stops, Timer I ends it 5 s later.
  transport_->log.clear();
  deliveries_.clear();
  receive_request(incoming("INVITE", "z9hG4bKabc2"));
  clock_.run_for(0);
  layer_->send_server_response(2, respond(2, "486"));
  clock_.run_for(3000);
  receive_request(incoming("ACK", "z9hG4bKabc2"));
  receive_request(incoming("ACK", "z9hG4bKabc2"));
  clock_.run_for(4999);
  EXPECT_EQ(layer_->server_count(), 1);
  clock_.run_for(1);
  EXPECT_EQ(layer_->server_count(), 0);
  EXPECT_EQ(deliveries(), "request#2:INVITE@40000");
  ASSERT_EQ(transport_->log.size(), 3u);
  EXPECT_EQ(transport_->schedule(), "100@40000 486@40000 486@42000");
  layer_->send_server_response(2, respond(2, "500"));  // ended: dropped without a word
}

TEST_F(ServerTransaction, ResponsesAfterTheFinalOneThrow) {
  receive_request(incoming("OPTIONS"));
  clock_.run_for(0);
  layer_->send_server_response(1, respond(1, "200"));
  EXPECT_THROW(layer_->send_server_response(1, respond(1, "200")), general_exception);
  layer_->send_server_response(99, respond(1, "200"));  // unknown id: dropped
  receive_request(incoming("OPTIONS"));  // retransmission: the 200 again
  EXPECT_EQ(transport_->schedule(), "200@0 200@0");
}

TEST_F(ServerTransaction, NonInviteRetransmissionsBeforeTheAnswerAreDroppedAndTcpEndsAtOnce) {
  receive_request(incoming("OPTIONS"), "tcp");
  receive_request(incoming("OPTIONS"), "tcp");
  clock_.run_for(0);
  EXPECT_EQ(transport_->schedule(), "");
  EXPECT_EQ(deliveries(), "request#1:OPTIONS@0");
  layer_->send_server_response(1, respond(1, "200"));
  EXPECT_EQ(layer_->server_count(), 0);
  receive_request(incoming("OPTIONS"), "tcp");  // a new transaction now
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "request#1:OPTIONS@0 request#2:OPTIONS@0");
}

TEST_F(ServerTransaction, UnansweredNonInviteEndsWithATimeoutAfter32Seconds) {
  receive_request(incoming("MESSAGE"));
  clock_.run_for(31999);
  EXPECT_EQ(layer_->server_count(), 1);
  clock_.run_for(1);
  EXPECT_EQ(layer_->server_count(), 0);
  EXPECT_EQ(deliveries(), "request#1:MESSAGE@0 request-error#1:4@32000");
}

// Which transaction an incoming request joins: "new" (opened one), "same"
// (absorbed by the first), "ack0" (delivered with id 0).
struct match_case {
  const char* name;
  std::string first;
  std::string second;
  const char* expected;
};

std::string with_port(std::string text, const char* from, const char* to) {
  text.replace(text.find(from), std::string(from).size(), to);
  return text;
}

TEST_F(ServerTransaction, MatchingRules) {
  const std::string invite = incoming_text("INVITE", "z9hG4bKm1");
  const std::string old_invite = incoming_text("INVITE", "");
  const match_case cases[] = {
      {"retransmission", invite, invite, "same"},
      {"other sent-by port", invite, with_port(invite, "192.0.2.1:5060", "192.0.2.1:5070"), "new"},
      {"cancel with the invite's branch", invite, incoming_text("CANCEL", "z9hG4bKm1"), "new"},
      {"ack with the cookie", invite, incoming_text("ACK", "z9hG4bKm1"), "same"},
      {"ack with another branch", invite, incoming_text("ACK", "z9hG4bKm2"), "ack0"},
      {"rfc 2543 retransmission", old_invite, old_invite, "same"},
      {"rfc 2543 other call-id", old_invite, with_port(old_invite, "in-1@", "in-2@"), "new"},
      {"six-character branch is rfc 2543", incoming_text("INVITE", "z9hG4b"),
       with_port(incoming_text("INVITE", "z9hG4b"), "CSeq: 5", "CSeq: 6"), "new"},
      {"bare cookie is rfc 2543", incoming_text("OPTIONS", "z9hG4bK"),
       with_port(incoming_text("OPTIONS", "z9hG4bK"), "in-1@", "in-2@"), "new"},
      {"rfc 2543 ack takes the to tag of the response", old_invite,
       with_port(incoming_text("ACK", "", "", "ACK"), "<sip:bob@example.org>", "<sip:bob@example.org>;tag=srv"),
       "same"},
      {"rfc 2543 ack with the request's to tag", old_invite, incoming_text("ACK", ""), "ack0"},
  };
  for (const match_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_layer();
    receive_request(tree_of(c.first));
    clock_.run_for(0);
    ASSERT_EQ(deliveries_.size(), 1u);
    // The first INVITE is refused, so an ACK has a response to match.
    if (deliveries_[0].message->name == interned_names::get().request &&
        std_text(deliveries_[0].message->attributes.get("method")) == "INVITE") {
      layer_->send_server_response(1, respond(1, "486"));
    }
    deliveries_.clear();
    receive_request(tree_of(c.second));
    clock_.run_for(0);
    const std::string got = deliveries_.empty() ? "same" : deliveries_.back().id == 0 ? "ack0" : "new";
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ServerTransaction, MalformedRequestsGetBadRequestWithPlaceholders) {
  auto_ptr<xml::tree> no_call_id = tree_of(
      "OPTIONS sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx1\n"
      "From: <sip:a@example.org>;tag=1\nTo: <sip:b@example.org>\nCSeq: 1 OPTIONS\nContent-Length: 0\n\n");
  receive_request(std::move(no_call_id), "tls");
  auto_ptr<xml::tree> ack_without_to = tree_of(
      "ACK sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx2\n"
      "From: <sip:a@example.org>;tag=1\nCall-ID: c\nCSeq: 1 ACK\nContent-Length: 0\n\n");
  receive_request(std::move(ack_without_to));
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "");
  EXPECT_EQ(layer_->server_count(), 0);
  ASSERT_EQ(transport_->schedule(), "400@0 400@0");
  const interned_names& n = interned_names::get();
  const xml::tree& first = *transport_->log[0].message;
  EXPECT_EQ(std_text(first.child(n.headers).child(n.call_id).data), "ThisFieldWasMissing");
  EXPECT_EQ(std_text(first.attributes.get(n.transport)), "tls");
  EXPECT_EQ(std_text(first.child(n.headers).child(n.to).child(n.uri).attributes.get(n.user)), "b");  // a copy
  const xml::tree& second = *transport_->log[1].message;
  const xml::tree& to = second.child(n.headers).child(n.to);
  EXPECT_EQ(std_text(to.attributes.get(n.display_name)), "This field was missing");
  EXPECT_EQ(std_text(to.child(n.uri).attributes.get(n.scheme)), "sip");
  EXPECT_EQ(std_text(second.child(n.headers).child(n.call_id).data), "c");
}

TEST_F(ServerTransaction, TransportErrorReachesTheServerTransactionWhichStays) {
  receive_request(incoming("INVITE"));
  transport_->error(channel_failure("udp", "192.0.2.1", "5060", error::transport_dead_channel));
  transport_->error(channel_failure("udp", "192.0.2.1", "5060", error::transport_dead_channel));
  clock_.run_for(0);
  EXPECT_EQ(deliveries(), "request#1:INVITE@0 request-error#1:2@0");  // one error in a record's life
  EXPECT_EQ(layer_->server_count(), 1);
}

class ServerTransactionCap : public layer_fixture {
 protected:
  static constexpr int kCap = 64;
  // Far past the cap: every request beyond it must be refused, not kept.
  static constexpr int kFlood = 40 * kCap;
  static constexpr int kBatch = 256;  // requests between loop drains

  ServerTransactionCap() : layer_fixture(limits()) {}
  static layer::transaction_options limits() {
    layer::transaction_options capped;
    capped.max_server_transactions = kCap;
    return capped;
  }
};

TEST_F(ServerTransactionCap, AFloodOfBranchesStaysBounded) {
  const interned_names& n = interned_names::get();
  auto_ptr<xml::tree> model = tree_of(incoming_text("OPTIONS", "z9hG4bKflood0000000"));
  int refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    auto_ptr<xml::tree> request = model->clone();
    xml::tree& via = child(child(child(*request, n.headers), n.via_list), n.via);
    const std::string branch = "z9hG4bKflood" + std::to_string(i);
    param_entry(child(via, n.params).attributes, "branch").value = stable_string(testing_support::view_of(branch));
    receive_request(std::move(request));
    if (i % kBatch == kBatch - 1 || i == kFlood - 1) {
      clock_.run_for(0);
      deliveries_.clear();
      for (fake_sip_transport::sent& s : transport_->log) refused += s.what() == "503";
      transport_->log.clear();
    }
    ASSERT_LE(layer_->server_count(), kCap);
  }
  EXPECT_EQ(layer_->server_count(), kCap);
  EXPECT_EQ(refused, kFlood - kCap);
  clock_.run_for(layer::transaction::timers::unanswered_server);
  EXPECT_EQ(layer_->server_count(), 0);
}

// ---- RFC 4475 through the server side -----------------------------------------

TEST_F(ServerTransaction, TortureTransactionAndApplicationMessages) {
  struct torture_case {
    const char* file;
    const char* outcome;  // what the layer sends, then what the user gets
  };
  const torture_case cases[] = {
      {"badbranch.dat", "| request#1:OPTIONS"},
      {"insuf.dat", "400 |"},
      {"unkscm.dat", "| request#1:OPTIONS"},
      {"novelsc.dat", "| request#1:OPTIONS"},
      // To and From hold no SIP URI: nothing the layer can answer to.
      {"unksm2.dat", "400 |"},
      {"bext01.dat", "| request#1:OPTIONS"},
      {"invut.dat", "100 | request#1:INVITE"},
      {"regaut01.dat", "| request#1:REGISTER"},
      {"multi01.dat", "100 | request#1:INVITE"},
      {"bcast.dat", "|"},
      {"zeromf.dat", "| request#1:OPTIONS"},
      {"cparam01.dat", "| request#1:REGISTER"},
      {"cparam02.dat", "| request#1:REGISTER"},
      {"regescrt.dat", "| request#1:REGISTER"},
      {"sdp01.dat", "100 | request#1:INVITE"},
      {"inv2543.dat", "100 | request#1:INVITE"},
  };
  for (const torture_case& c : cases) {
    SCOPED_TRACE(c.file);
    make_layer();  // each message on its own: some share branches
    auto_ptr<layer::message::raw_message> raw =
        read_datagram(testing_support::read_test_data(std::string("rfc4475-sip-torture/") + c.file));
    ASSERT_TRUE(raw && raw->tree);
    if (raw->tree->name == interned_names::get().response) {
      receive_response(std::move(raw->tree));
    } else {
      receive_request(std::move(raw->tree));
    }
    clock_.run_for(0);
    std::string got;
    for (const fake_sip_transport::sent& s : transport_->log) got += s.what() + " ";
    got += "|";
    for (const delivered& d : deliveries_) got += " " + d.what();
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace orv::network::sip::testing

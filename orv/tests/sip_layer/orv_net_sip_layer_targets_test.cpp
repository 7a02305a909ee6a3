#include "orv_net_sip_layer_targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_sip_error.h"
#include "orv_sip_layer_test_support.h"
#include "orv_test_incidents.h"

namespace orv::network::sip::testing {
namespace {

using dns::testing::message_builder;
using layer::host_transports_entry;

struct naptr_text {
  const char* services;  // "SIP+D2U"
  const char* regexp;
  const char* replacement;
};

dns::naptr::record naptr(const naptr_text& t) {
  dns::naptr::record r;
  EXPECT_TRUE(dns::parse_naptr_services(r, t.services));
  r.regexp = t.regexp;
  r.replacement = t.replacement;
  r.ttl = 60000;
  return r;
}

std::string targets_of(const host_transports_entry& list) {
  std::string out;
  for (const layer::transport_target& t : list.choices) {
    out += (out.empty() ? "" : " ") + std_text(t.transport) + (t.srv_name.empty() ? "" : "=" + std_text(t.srv_name));
  }
  return out;
}

TEST(NaptrTargets, TakesUsableRecordsInOrderAndOnlyTlsForSips) {
  struct target_case {
    const char* name;
    std::vector<naptr_text> records;
    const char* plain;
    const char* secure;
  };
  const target_case cases[] = {
      {"three services in order",
       {{"SIPS+D2T", "", "_sips._tcp.example.com"},
        {"SIP+D2T", "", "_sip._tcp.example.com"},
        {"SIP+D2U", "", "_sip._udp.example.com"}},
       "tls=_sips._tcp.example.com tcp=_sip._tcp.example.com udp=_sip._udp.example.com",
       "tls=_sips._tcp.example.com"},
      {"a regular expression makes a record unusable", {{"SIP+D2U", "!^.*$!sip:a@b!", "."}}, "", ""},
      {"letter case is ignored", {{"sip+d2u", "", "u.example.com"}}, "udp=u.example.com", ""},
      {"udp wins inside one record", {{"SIP+D2T+D2U", "", "x.example.com"}}, "udp=x.example.com", ""},
      {"other protocols and services are skipped", {{"SIPS+D2U", "", "a"}, {"E2U+sip", "", "b"}}, "", ""},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<dns::naptr::record> records;
    for (const naptr_text& t : c.records) records.push_back(naptr(t));
    const array_const_ref<dns::naptr::record> view(records.data(), static_cast<i32>(records.size()));
    host_transports_entry plain;
    layer::append_naptr_targets(plain, view);
    EXPECT_EQ(targets_of(plain), c.plain);
    host_transports_entry secure;
    secure.secure = true;
    layer::append_naptr_targets(secure, view);
    EXPECT_EQ(targets_of(secure), c.secure);
  }
}

TEST(NaptrTargets, BestEffortDefaultsAndApplying) {
  host_transports_entry plain;
  layer::append_best_effort_targets(plain, "sip:bob@example.com");
  EXPECT_EQ(targets_of(plain), "udp tcp tls+sip:");
  host_transports_entry secure;
  layer::append_best_effort_targets(secure, "SIPS:bob@example.com");
  EXPECT_EQ(targets_of(secure), "tls");

  const interned_names& n = interned_names::get();
  xml::tree request(n.request);
  host_transports_entry named;
  named.choices.push_back({"tcp", "_sip._tcp.example.com"});
  named.choices.push_back({"udp", {}});
  layer::apply_transport_choice(named, request);
  EXPECT_EQ(std_text(request.attributes.get(n.dns_srv_name)), "_sip._tcp.example.com");
  named.current = 1;
  layer::apply_transport_choice(named, request);
  EXPECT_EQ(std_text(request.attributes.get(n.transport)), "udp");
  EXPECT_EQ(request.attributes.find_index(n.dns_srv_name), request.attributes.size());
}

class NaptrLayer : public layer_fixture {
 protected:
  // Answers the i-th DNS question with NAPTR records for `name`.
  void answer_dns(std::size_t i, const std::string& name, const std::vector<naptr_text>& records, u32 ttl = 300) {
    ASSERT_LT(i, dns_->started_.size());
    const array<u8>& query = dns_->started_[i].running->query_packet;
    message_builder answer = message_builder::answer_to(array_const_ref<u8>(query.data(), query.size()));
    for (const naptr_text& r : records) {
      answer.answer({name, dns::qtype::naptr, message_builder::naptr(10, 10, "S", r.services, r.regexp, r.replacement),
                     ttl});
    }
    dns_->complete(i, answer.bytes(), dns_server_);
    clock_.run_for(100);  // the client's delivery spacing
  }
  std::string sent_transports() const {
    std::string out;
    for (const fake_sip_transport::sent& s : transport_->log) {
      out += (out.empty() ? "" : " ") + s.what() + ":" + s.attribute("transport");
      if (!s.attribute("dns-srv-name").empty()) out += "=" + s.attribute("dns-srv-name");
    }
    return out;
  }
};

TEST_F(NaptrLayer, WaitingTransactionsGoOutInOrderWhenTheAnswerArrives) {
  layer_->start_client_transaction(outgoing("INVITE", "", "Example.COM"));
  layer_->start_client_transaction(outgoing("OPTIONS", "auto", "example.com"));
  ASSERT_EQ(dns_->started_.size(), 1u);  // one question for the domain
  EXPECT_EQ(testing_support::std_text(dns_->started_[0].running->query_name), "example.com");
  EXPECT_EQ(transport_->schedule(), "");
  answer_dns(0, "example.com", {{"SIP+D2T", "", "_sip._tcp.example.com"}});
  EXPECT_EQ(sent_transports(), "INVITE:tcp=_sip._tcp.example.com OPTIONS:tcp=_sip._tcp.example.com");
  // Later transactions to the domain use the answer at once.
  layer_->start_client_transaction(outgoing("MESSAGE", "", "example.com"));
  EXPECT_EQ(dns_->started_.size(), 1u);
  EXPECT_EQ(transport_->log.back().what() + ":" + transport_->log.back().attribute("transport"), "MESSAGE:tcp");
}

TEST_F(NaptrLayer, NoRecordsMeansBestEffortWithFailOverShared) {
  layer_->start_client_transaction(outgoing("INVITE", "", "example.com"));
  answer_dns(0, "example.com", {});
  // Timer B over udp moves to tcp with fresh timers; over tcp it times out.
  clock_.run_for(32000 * 3);
  EXPECT_EQ(sent_transports(), "INVITE:udp INVITE:udp INVITE:udp INVITE:udp INVITE:udp INVITE:tcp");
  EXPECT_EQ(deliveries(), "response-error#1:4@64000");
  // The list's position moved for the domain: the next one starts on tcp.
  transport_->log.clear();
  layer_->start_client_transaction(outgoing("OPTIONS", "", "example.com"));
  EXPECT_EQ(sent_transports(), "OPTIONS:tcp");
}

TEST_F(NaptrLayer, SipsRequestTakesOnlySecureTargets) {
  layer_->start_client_transaction(outgoing("INVITE", "", "example.com", "sips:bob@example.com"));
  answer_dns(0, "example.com", {{"SIP+D2U", "", "_sip._udp.example.com"}, {"SIPS+D2T", "", "_sips._tcp.example.com"}});
  EXPECT_EQ(sent_transports(), "INVITE:tls=_sips._tcp.example.com");
  // A sips: list with no usable record falls back to TLS alone.
  layer_->start_client_transaction(outgoing("INVITE", "", "example.net", "sips:bob@example.net"));
  answer_dns(1, "example.net", {{"SIP+D2U", "", "_sip._udp.example.net"}});
  EXPECT_EQ(transport_->log.back().attribute("transport"), "tls");
}

TEST_F(NaptrLayer, DeadChannelFailsOverWithoutBotheringTheUser) {
  int raw = 0;
  layer_->on_transport_error =
      layer::abstract_transport::error_callback([&raw](auto_ptr<layer::abstract_transport::error_info>) { ++raw; });
  layer_->start_client_transaction(outgoing("OPTIONS", "", "example.com"));
  answer_dns(0, "example.com", {{"SIP+D2T", "", "t.example.com"}, {"SIP+D2U", "", "u.example.com"}});
  auto_ptr<layer::abstract_transport::error_info> info = make_auto<layer::abstract_transport::error_info>();
  info->transport = "tcp";
  info->addresses.push_back({"example.com", "5060", {}});
  info->error.add(error::domain(), error::transport_dead_channel, ORV_HERE);
  transport_->error(std::move(info));
  clock_.run_for(0);
  EXPECT_EQ(sent_transports(), "OPTIONS:tcp=t.example.com OPTIONS:udp=u.example.com");
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(deliveries(), "");
}

TEST_F(NaptrLayer, ListsAreAskedAgainAfterTheirTtlAndAfterANetworkChange) {
  testing_support::incident_log incidents;
  auto questions = [&] {
    incidents.deliver();
    return incidents.with_message("Querying DNS NAPTR record for 'example.com'").size();
  };
  layer_->start_client_transaction(outgoing("OPTIONS", "tcp", "example.com"));  // own transport: no question
  EXPECT_EQ(dns_->started_.size(), 0u);
  layer_->start_client_transaction(outgoing("OPTIONS", "", "example.com"));
  answer_dns(0, "example.com", {{"SIP+D2T", "", "t.example.com"}}, 60);
  clock_.run_for(60000);
  // Past the TTL: asked again, meanwhile the old targets still serve.
  layer_->start_client_transaction(outgoing("OPTIONS", "", "example.com"));
  ASSERT_EQ(dns_->started_.size(), 2u);
  EXPECT_EQ(transport_->log.back().attribute("transport"), "tcp");
  answer_dns(1, "example.com", {{"SIP+D2U", "", "u.example.com"}}, 600);
  layer_->start_client_transaction(outgoing("OPTIONS", "", "example.com"));
  EXPECT_EQ(transport_->log.back().attribute("transport"), "udp");
  EXPECT_EQ(questions(), 2u);
  layer_->refresh_targets();
  layer_->start_client_transaction(outgoing("OPTIONS", "", "example.com"));
  EXPECT_EQ(questions(), 3u);  // (the DNS client may answer it from its cache)
}

TEST_F(NaptrLayer, TargetListsAreCappedDroppingUnusedOnes) {
  layer::transaction_options limits;
  limits.max_target_lists = 2;
  make_layer(limits);
  testing_support::incident_log incidents;
  u32 id = 0;
  for (const char* domain : {"a.example", "b.example", "c.example", "a.example"}) {
    const std::size_t asked = dns_->started_.size();
    id = layer_->start_client_transaction(outgoing("OPTIONS", "", domain));
    if (dns_->started_.size() > asked) answer_dns(asked, domain, {});
    clock_.run_for(100);  // (a cached answer comes from a posted message too)
    layer_->terminate_client_transaction(id);
  }
  incidents.deliver();
  // "a.example" was dropped for "c.example" and had to be asked again.
  EXPECT_EQ(incidents.with_message("Querying DNS NAPTR record for 'a.example'").size(), 2u);
  EXPECT_EQ(incidents.with_message("Querying DNS NAPTR record for 'b.example'").size(), 1u);
}

TEST_F(NaptrLayer, IpLiteralGoesOverUdpWithoutAQuestion) {
  layer_->start_client_transaction(outgoing("OPTIONS", "AUTO", "192.0.2.10"));
  layer_->start_client_transaction(outgoing("OPTIONS", "", "[2001:db8::1]"));
  EXPECT_EQ(dns_->started_.size(), 0u);
  EXPECT_EQ(sent_transports(), "OPTIONS:udp OPTIONS:udp");
}

}  // namespace
}  // namespace orv::network::sip::testing

#include "orv_net_nat64_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_communicator_test_support.h"
#include "orv_dns_test_support.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using communicator_testing::ipv4_at;
using communicator_testing::settle;
using testing_support::std_text;

// The AAAA questions the detector asks; the test answers them.
struct scripted_aaaa {
  struct asked {
    std::string name;
    nat64_detector::aaaa_answer done;
    bool* cancelled;
  };
  class pending final : public handle {
   public:
    explicit pending(bool* flag) : flag_(flag) {}
    ~pending() override { *flag_ = true; }

   private:
    bool* flag_;
  };

  nat64_detector::aaaa_query query() {
    return [this](auto_ptr<dns::request>&& question, nat64_detector::aaaa_answer done) -> auto_ptr<handle> {
      if (refuse) return {};
      cancelled.push_back(std::make_unique<bool>(false));
      questions.push_back(asked{std_text(question->name.ref()), std::move(done), cancelled.back().get()});
      return make_auto<pending>(cancelled.back().get());
    };
  }

  // Answers the last question with the addresses (none: a null answer).
  void answer(const std::vector<const char*>& addresses) {
    auto_ptr<array<dns::aaaa::record>> records;
    if (!addresses.empty()) records = make_auto<array<dns::aaaa::record>>();
    for (const char* text : addresses) {
      ipv6_groups groups = {};
      EXPECT_TRUE(parse_ipv6(string_const_ref(text), groups)) << text;
      dns::aaaa::record& added = records->emplace_back();
      for (i32 g = 0; g < 8; ++g) added.address[g] = groups[g];
    }
    auto_ptr<dns::request> question = make_auto<dns::request>();
    questions.back().done(std::move(question), std::move(records));
  }

  bool refuse = false;
  std::vector<asked> questions;
  std::vector<std::unique_ptr<bool>> cancelled;
};

std::string rule_text(const nat64_detector& detector) {
  string text;
  detector.rule().format(text);
  return std_text(text.ref());
}

TEST(Nat64Detector, AnswersGiveTheRuleOrTheWellKnownPrefix) {
  struct row {
    std::vector<const char*> answer;
    const char* rule;
  };
  const row rows[] = {
      {{"64:ff9b::c000:aa"}, "64:FF9B:0:0:0:0:0:0/96"},
      // The first address holds no well-known IPv4 address; the second does
      // at the /32 position.
      {{"2001:db8::1", "2001:db8:c000:aa::"}, "2001:DB8:0:0:0:0:0:0/32"},
      {{"2001:db8::1"}, "64:FF9B:0:0:0:0:0:0/96"},
      {{}, "64:FF9B:0:0:0:0:0:0/96"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rule);
    scripted_aaaa dns;
    nat64_detector detector(dns.query());
    detector.detect();
    ASSERT_EQ(detector.state(), nat64_detector::detecting);
    ASSERT_EQ(dns.questions.size(), 1u);
    EXPECT_EQ(dns.questions[0].name, "ipv4only.arpa");
    dns.answer(r.answer);
    EXPECT_EQ(detector.state(), nat64_detector::ready);
    EXPECT_EQ(rule_text(detector), r.rule);
  }
}

TEST(Nat64Detector, DetectStartsOneQueryAndResetCancelsIt) {
  scripted_aaaa dns;
  nat64_detector detector(dns.query());
  detector.detect();
  detector.detect();
  EXPECT_EQ(dns.questions.size(), 1u);
  detector.reset();
  EXPECT_TRUE(*dns.cancelled[0]);
  EXPECT_EQ(detector.state(), nat64_detector::default_state);
  EXPECT_EQ(rule_text(detector), "64:FF9B:0:0:0:0:0:0/96");
  // Detection runs again after a reset.
  detector.detect();
  EXPECT_EQ(dns.questions.size(), 2u);

  // A query that cannot start means ready with the well-known prefix.
  scripted_aaaa refusing;
  refusing.refuse = true;
  nat64_detector without(refusing.query());
  without.detect();
  EXPECT_EQ(without.state(), nat64_detector::ready);
}

TEST(Nat64Detector, SubscriptionsFireOnceAtTheNextChange) {
  message_loop loop;
  scripted_aaaa dns;
  nat64_detector detector(dns.query());
  std::vector<u32> seen;
  auto note = [&](nat64_detector& d) { return make_fun_message(ORV_HERE, [&seen, &d] { seen.push_back(d.state()); }); };
  auto_ptr<handle> early = detector.notify_state_changed(note(detector));
  auto_ptr<handle> withdrawn = detector.notify_state_changed(note(detector));
  withdrawn.reset();
  detector.detect();
  // Posted, not called inside the change.
  EXPECT_TRUE(seen.empty());
  dns.answer({"64:ff9b::c000:aa"});
  settle();
  EXPECT_EQ(seen, std::vector<u32>{nat64_detector::ready});  // the state when the message ran
  auto_ptr<handle> late = detector.notify_state_changed(note(detector));
  detector.reset();
  settle();
  EXPECT_EQ(seen.size(), 2u);
}

// The whole road: the communicator asks dnsmasq, on loopback, for the AAAA
// records of ipv4only.arpa.
TEST(Nat64DetectorPeer, DiscoversThePrefixFromDnsmasq) {
  if (!dns::testing::has_program("dnsmasq")) ORV_MISSING_TOOL("dnsmasq");
  testing_support::temp_folder folder;
  const u16 port = dns::testing::free_port();
  ASSERT_NE(port, 0);
  dns::testing::peer_process server;
  ASSERT_TRUE(server.start({"dnsmasq", "-k", "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                            "--bind-interfaces", "--no-resolv", "--no-hosts", "-C", "/dev/null", "--user=root",
                            "--pid-file=" + folder.path() + "/dnsmasq.pid", "--log-facility=-",
                            "--host-record=ipv4only.arpa,2001:db8:64::c000:aa,2001:db8:64::c000:ab"}));
  ASSERT_NE(server.wait_for_line("started, version", 30000), "") << "dnsmasq did not start";

  message_loop loop;
  {
    communicator2::construction_options chosen;
    chosen.detector = make_shared<communicator_testing::scripted_detector>();
    communicator2 comm({}, std::move(chosen));
    comm.set_dns_servers(array<address>{ipv4_at("127.0.0.1", port)});
    nat64_detector& detector = comm.nat64();
    detector.detect();
    EXPECT_EQ(detector.state(), nat64_detector::detecting);
    EXPECT_TRUE(message_loop::run_until([&] { return detector.state() == nat64_detector::ready; }, 10000));
    EXPECT_EQ(rule_text(detector), "2001:DB8:64:0:0:0:0:0/96");
  }
  message_loop::pump_for(50);
}

}  // namespace
}  // namespace orv::network

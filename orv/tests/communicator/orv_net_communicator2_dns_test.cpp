// The communicator's name queries: the order of the sources (observer,
// preprocessor, hosts file, system resolver or DNS client) and the
// servers the DNS client falls back to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_communicator_test_support.h"
#include "orv_filesystem2.h"
#include "orv_message_loop.h"
#include "orv_net_communicator2.h"
#include "orv_test_files.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using communicator_testing::ipv4_at;
using communicator_testing::scripted_communicator;
using communicator_testing::scripted_detector;
using communicator_testing::settle;
using testing_support::std_text;

// Answers A for one name; records every question it is asked.
class one_name_preprocessor final : public dns::preprocessor {
 public:
  auto_ptr<array<dns::a::record>> resolve_a(string_const_ref name) override {
    asked.push_back("A " + std_text(name));
    if (std_text(name) != "provisioned.test") return {};
    auto_ptr<array<dns::a::record>> answer = make_auto<array<dns::a::record>>();
    answer->emplace_back().address = 0x7F000063;
    return answer;
  }
  auto_ptr<array<dns::aaaa::record>> resolve_aaaa(string_const_ref name) override {
    asked.push_back("AAAA " + std_text(name));
    return {};
  }
  auto_ptr<array<dns::srv::record>> resolve_srv(string_const_ref name) override {
    asked.push_back("SRV " + std_text(name));
    return {};
  }
  // Not recorded, unlike the others, so the list says nothing about MX queries.
  auto_ptr<array<dns::mx::record>> resolve_mx(string_const_ref) override { return {}; }
  auto_ptr<array<dns::naptr::record>> resolve_naptr(string_const_ref name) override {
    asked.push_back("NAPTR " + std_text(name));
    return {};
  }

  std::vector<std::string> asked;
};

// Stores name and numeric DNS record type, such as "provisioned.test/1" for an A query.
class type_observer final : public dns::query_observer {
 public:
  void observe(string_const_ref name, u32 type) override {
    seen.push_back(std_text(name) + "/" + std::to_string(type));
  }
  std::vector<std::string> seen;
};

// Keeps three outcomes apart: no callback at all, a callback with a null array, and a callback
// with an array that may be empty.
template <class Record>
struct answer_seen {
  bool delivered = false;
  bool has_records = false;
  std::vector<Record> records;
};

class Communicator2Dns : public ::testing::Test {
 protected:
  Communicator2Dns() : comm_(options()) {
    // Iteration from the root hints must never leave the machine.
    dns::client::options loopback_roots = comm_.dns_client().current_options();
    loopback_roots.root_hints = array<address>{ipv4_at("127.0.0.9", 53)};
    comm_.dns_client().set_options(loopback_roots);
    comm_.set_root_hints(array<address>{ipv4_at("127.0.0.9", 53)});
  }

  communicator2::construction_options options() {
    communicator2::construction_options chosen;
    chosen.engine = make_shared<low_latency::platform::communicator>();
    chosen.detector = make_shared<scripted_detector>();
    return chosen;
  }

  // Replaces the file in the temporary folder and points the communicator at it. It returns void
  // because ASSERT_TRUE needs that; a failed write leaves only this helper, and the test itself
  // goes on.
  void use_hosts_file(const char* content) {
    const std::string path = folder_.path() + "/hosts";
    const wstring wide = wstring::from_utf8(string_const_ref(path.data(), static_cast<i32>(path.size())));
    const string_const_ref text(content);
    ASSERT_TRUE(filesystem2::write_file(wide.ref(),
                                        array_const_ref<u8>(reinterpret_cast<const u8*>(text.data()), text.size())));
    comm_.set_hosts_file(wide.ref());
  }

  // A query takes ownership of its request, so each call needs a fresh one.
  static auto_ptr<dns::request> question(const char* name) {
    auto_ptr<dns::request> made = make_auto<dns::request>();
    made->name = stable_string(string_const_ref(name));
    return made;
  }

  // The callback refers to the caller's object, which must stay alive as long as the query can
  // still answer. The records are copied out because the array belongs to the callback and is
  // freed when it returns.
  template <class Record>
  static communicator2::dns_callback<Record> into(answer_seen<Record>& seen) {
    return [&seen](auto_ptr<dns::request>, auto_ptr<array<Record>> records) {
      seen.delivered = true;
      seen.has_records = static_cast<bool>(records);
      if (records) seen.records.assign(records->begin(), records->end());
    };
  }

  // Declared before comm_, so the loop exists when the communicator is built and is destroyed
  // after it.
  message_loop loop_;
  testing_support::temp_folder folder_;
  scripted_communicator comm_;
};

TEST_F(Communicator2Dns, TheHostsFileAnswersAddressQueriesOnly) {
  use_hosts_file(
      "# names for the tests\n::1 both.test\n127.0.0.2 Both.Test\n127.0.0.3 both.test\n127.0.0.4 v4only.test\n");
  answer_seen<dns::a::record> a;
  // The handles are kept in variables because releasing one cancels its query, even when the value
  // is not used again.
  auto_ptr<handle> pending_a = comm_.dns_query_a(question("BOTH.test"), into(a));
  // Answers are posted, never given inside the call.
  EXPECT_FALSE(a.delivered);
  answer_seen<dns::aaaa::record> aaaa;
  auto_ptr<handle> pending_aaaa = comm_.dns_query_aaaa(question("both.test"), into(aaaa));
  answer_seen<dns::aaaa::record> missing;
  auto_ptr<handle> pending_missing = comm_.dns_query_aaaa(question("v4only.test"), into(missing));
  answer_seen<dns::srv::record> srv;
  auto_ptr<handle> pending_srv = comm_.dns_query_srv(question("both.test"), into(srv));
  answer_seen<dns::naptr::record> naptr;
  auto_ptr<handle> pending_naptr = comm_.dns_query_naptr(question("both.test"), into(naptr));
  // Runs the loop so that the posted answers are delivered; before this the result objects are
  // still untouched.
  settle();

  // The first entry with an address of the asked family, whatever the
  // case, with the hosts file's lifetime.
  ASSERT_TRUE(a.delivered);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].address, 0x7F000002u);
  EXPECT_EQ(a.records[0].ttl, communicator2::hosts_file_ttl_ms);
  ASSERT_EQ(aaaa.records.size(), 1u);
  // The last of the eight groups is 1, as in ::1.
  EXPECT_EQ(aaaa.records[0].address[7], 1);
  // No IPv6 entry, and SRV and NAPTR: the system resolver is asked.
  EXPECT_EQ(comm_.system_questions, (std::vector<std::string>{"AAAA v4only.test", "SRV both.test", "NAPTR both.test"}));
}

TEST_F(Communicator2Dns, ThePreprocessorComesBeforeTheHostsFile) {
  use_hosts_file("127.0.0.2 provisioned.test\n");
  auto hook = make_shared<one_name_preprocessor>();
  auto watcher = make_shared<type_observer>();
  comm_.set_preprocessor(hook);
  comm_.set_query_observer(watcher);
  answer_seen<dns::a::record> a;
  auto_ptr<handle> pending_a = comm_.dns_query_a(question("provisioned.test"), into(a));
  answer_seen<dns::aaaa::record> aaaa;
  auto_ptr<handle> pending_aaaa = comm_.dns_query_aaaa(question("provisioned.test"), into(aaaa));
  answer_seen<dns::naptr::record> naptr;
  auto_ptr<handle> pending_naptr = comm_.dns_query_naptr(question("provisioned.test"), into(naptr));
  settle();
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].address, 0x7F000063u);
  // The preprocessor is asked for each of the three types, including the two for which it returns
  // null.
  EXPECT_EQ(hook->asked,
            (std::vector<std::string>{"A provisioned.test", "AAAA provisioned.test", "NAPTR provisioned.test"}));
  // 1, 28 and 35 are the DNS type numbers of A, AAAA and NAPTR. The observer sees the A query even
  // though the preprocessor answers it.
  EXPECT_EQ(watcher->seen,
            (std::vector<std::string>{"provisioned.test/1", "provisioned.test/28", "provisioned.test/35"}));
  // The preprocessor had no AAAA, the hosts file none either.
  EXPECT_EQ(comm_.system_questions, (std::vector<std::string>{"AAAA provisioned.test", "NAPTR provisioned.test"}));
}

TEST_F(Communicator2Dns, ReleasingTheHandleCancelsAPostedAnswer) {
  use_hosts_file("127.0.0.2 known.test\n");
  answer_seen<dns::a::record> a;
  auto_ptr<handle> pending = comm_.dns_query_a(question("known.test"), into(a));
  ASSERT_TRUE(pending);
  // Released before the loop runs, while the answer is posted but not delivered. The callback must
  // not run after this, as it refers to an object that the owner may already have dropped.
  pending.reset();
  settle();
  EXPECT_FALSE(a.delivered);
}

// Only the routing is checked, which is visible as soon as each call returns. The loop is not run,
// and no answer is needed from 127.0.0.9.
TEST_F(Communicator2Dns, ConfiguredServersBypassTheSystemResolver) {
  comm_.has_system_resolver = true;
  answer_seen<dns::a::record> a;
  auto_ptr<handle> system_pending = comm_.dns_query_a(question("first.test"), into(a));
  EXPECT_EQ(comm_.system_questions, std::vector<std::string>{"A first.test"});

  comm_.set_dns_servers(array<address>{ipv4_at("127.0.0.9")});
  auto_ptr<handle> client_pending = comm_.dns_query_a(question("second.test"), into(a));
  EXPECT_TRUE(client_pending);
  // An unchanged list together with a live handle shows that the DNS client took the query.
  EXPECT_EQ(comm_.system_questions, std::vector<std::string>{"A first.test"});

  // Back to no servers: the system resolver again.
  comm_.set_dns_servers({});
  auto_ptr<handle> again = comm_.dns_query_a(question("third.test"), into(a));
  EXPECT_EQ(comm_.system_questions, (std::vector<std::string>{"A first.test", "A third.test"}));
}

TEST_F(Communicator2Dns, WithoutASystemResolverTheClientGetsSystemServersThenRoots) {
  // The first address is given without a port and shows up below with 53; the second keeps its
  // 5300.
  comm_.system_servers = array<address>{ipv4_at("127.0.0.53"), ipv4_at("127.0.0.54", 5300)};
  answer_seen<dns::a::record> a;
  auto_ptr<handle> pending = comm_.dns_query_a(question("fallback.test"), into(a));
  EXPECT_TRUE(pending);
  // Refers to the client's current options, which the next query changes, so the entries are
  // turned into text first.
  const array<address>& servers = comm_.dns_client().current_options().nameservers;
  std::vector<std::string> texts;
  for (const address& each : servers)
    texts.push_back(std_text(ipv4_to_text(each.ipv4).ref()) + ":" + std::to_string(each.port));
  // The system's servers keep their order and the root hint comes last, as a final fallback.
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.53:53", "127.0.0.54:5300", "127.0.0.9:53"}));
  // Ends the first query before the server list is changed under it.
  pending.reset();

  // No system servers: an empty list, no roots appended.
  comm_.system_servers.clear();
  // Roots are appended only to a list that has entries. With an empty one the client iterates from
  // its own root hints, which the fixture keeps on loopback.
  pending = comm_.dns_query_a(question("fallback.test"), into(a));
  EXPECT_TRUE(comm_.dns_client().current_options().nameservers.empty());
  // The communicator's own view of the list must agree with what the client was given.
  EXPECT_TRUE(comm_.effective_dns_servers().empty());
}

}  // namespace
}  // namespace orv::network

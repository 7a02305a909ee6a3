#include "orv_net_platform_communicator2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_communicator_test_support.h"
#include "orv_filesystem2.h"
#include "orv_message_loop.h"
#include "orv_net_system_resolver.h"
#include "orv_test_files.h"
#include "orv_test_network_namespace.h"
#include "orv_test_self_signed.h"
#include "orv_test_support.h"

namespace orv::network {
namespace {

using communicator_testing::ipv4_at;
using communicator_testing::named;
using communicator_testing::settle;
using testing_support::std_text;

constexpr u32 kPlatformPatienceMs = 10000;

string text_of(const std::string& value) {
  return string(string_const_ref(value.data(), static_cast<i32>(value.size())));
}

void write_text(const std::string& path, const std::string& content) {
  const wstring wide = wstring::from_utf8(string_const_ref(path.data(), static_cast<i32>(path.size())));
  ASSERT_TRUE(filesystem2::write_file(
      wide.ref(), array_const_ref<u8>(reinterpret_cast<const u8*>(content.data()), static_cast<i32>(content.size()))));
}

std::vector<std::string> texts_of(const array<address>& servers) {
  std::vector<std::string> out;
  for (const address& each : servers) {
    string text;
    each.format(text);
    out.push_back(std_text(text.ref()));
  }
  return out;
}

TEST(SystemResolver, LiteralsAnswerThemselves) {
  struct row {
    const char* name;
    system::query_family family;
    int records;  // -1: a null answer
  };
  const row rows[] = {
      {"192.0.2.7", system::query_family::ipv4, 1},
      {"0.0.0.0", system::query_family::ipv4, -1},
      {"[2001:db8::1]", system::query_family::ipv6, 1},
      {"::", system::query_family::ipv6, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    system::resolved answer = system::resolve_system(string_const_ref(r.name), r.family);
    const int count = r.family == system::query_family::ipv4 ? (answer.ipv4 ? answer.ipv4->size() : -1)
                                                             : (answer.ipv6 ? answer.ipv6->size() : -1);
    EXPECT_EQ(count, r.records);
  }
  EXPECT_EQ((*system::resolve_system("192.0.2.7", system::query_family::ipv4).ipv4)[0].address, 0xC0000207u);
  EXPECT_EQ((*system::resolve_system("[2001:db8::1]", system::query_family::ipv6).ipv6)[0].address[0], 0x2001);
}

TEST(SystemResolver, ResolvConfServersInFamilyOrder) {
  array<address> servers;
  system::parse_resolv_conf(
      "# generated\n"
      "search example.test\n"
      "nameserver fec0:0:0:ffff::1\n"
      "nameserver 2001:db8::53 ; a comment\n"
      "nameserver\t192.0.2.53\r\n"
      "nameserver fe80::1%eth0\n"
      "nameserver not-an-address\n"
      "options edns0\n"
      "nameserver 192.0.2.54\n",
      servers);
  EXPECT_EQ(texts_of(servers), (std::vector<std::string>{"192.0.2.53", "192.0.2.54", "[2001:DB8:0:0:0:0:0:53]",
                                                         "[FE80:0:0:0:0:0:0:1]", "[FEC0:0:0:FFFF:0:0:0:1]"}));
}

class PlatformCommunicator2 : public ::testing::Test {
 protected:
  platform::communicator2::settings settings() {
    platform::communicator2::settings chosen;
    chosen.base.detector = make_shared<communicator_testing::scripted_detector>();
    chosen.hosts_path = text_of(folder_.path() + "/hosts");
    chosen.resolv_conf_path = text_of(folder_.path() + "/resolv.conf");
    chosen.trust_bundle_path = text_of(folder_.path() + "/bundle.pem");
    return chosen;
  }

  message_loop loop_;
  testing_support::temp_folder folder_;
};

TEST_F(PlatformCommunicator2, ReadsItsInjectedFiles) {
  write_text(folder_.path() + "/hosts", "127.0.0.5 injected.test\n");
  write_text(folder_.path() + "/resolv.conf", "nameserver 127.0.0.53\n");
  platform::communicator2 comm(settings());
  array<address> servers;
  EXPECT_TRUE(comm.get_dns_servers(servers));
  EXPECT_EQ(texts_of(servers), std::vector<std::string>{"127.0.0.53"});
  ASSERT_EQ(comm.hosts_table().size(), 1);
  EXPECT_EQ(comm.hosts_table()[0].ipv4, 0x7F000005u);
  string name;
  EXPECT_TRUE(comm.get_host_name(name));
  EXPECT_FALSE(name.empty());

  // Without the file: no servers.
  platform::communicator2::settings missing = settings();
  missing.resolv_conf_path = text_of(folder_.path() + "/absent.conf");
  platform::communicator2 without(std::move(missing));
  servers.clear();
  EXPECT_FALSE(without.get_dns_servers(servers));
  EXPECT_TRUE(servers.empty());
}

TEST_F(PlatformCommunicator2, WorkersAnswerOnTheLoopAndForgetReleasedQuestions) {
  platform::communicator2 comm(settings());
  bool delivered = false;
  u32 address_seen = 0;
  auto_ptr<dns::request> asked = make_auto<dns::request>();
  asked->name = stable_string(string_const_ref("localhost"));
  asked->context = 42;
  auto_ptr<handle> pending = comm.system_dns_query_a(
      std::move(asked), [&](auto_ptr<dns::request> back, auto_ptr<array<dns::a::record>> records) {
        delivered = true;
        EXPECT_EQ(back->context, 42u);
        if (records && !records->empty()) address_seen = (*records)[0].address;
      });
  ASSERT_TRUE(pending);
  ASSERT_TRUE(message_loop::run_until([&] { return delivered; }, kPlatformPatienceMs));
  EXPECT_EQ(address_seen, 0x7F000001u);

  // Released before the answer: the callback never runs.
  bool late = false;
  for (int i = 0; i < 8; ++i) {
    auto_ptr<dns::request> dropped = make_auto<dns::request>();
    dropped->name = stable_string(string_const_ref("192.0.2.1"));
    auto_ptr<handle> released = comm.system_dns_query_a(
        std::move(dropped), [&late](auto_ptr<dns::request>, auto_ptr<array<dns::a::record>>) { late = true; });
  }
  // The questions spread over the workers and leave them when done.
  ASSERT_TRUE(message_loop::run_until(
      [&] { return comm.worker_load(0) + comm.worker_load(1) + comm.worker_load(2) == 0; }, kPlatformPatienceMs));
  settle();
  EXPECT_FALSE(late);
}

// A name the resolver cannot find answers with no records and the request
// back. In a network namespace of the test's own, so that no question
// leaves the machine.
// No loop may exist in the parent: the child makes its own.
TEST(PlatformCommunicator2Namespace, AnUnknownNameAnswersWithNoRecords) {
  const std::string missing = testing_support::run_in_network_namespace({"ip link set lo up"}, [] {
    message_loop child_loop;
    testing_support::temp_folder folder;
    platform::communicator2::settings chosen;
    chosen.base.detector = make_shared<communicator_testing::scripted_detector>();
    chosen.hosts_path = text_of(folder.path() + "/hosts");
    platform::communicator2 comm(std::move(chosen));
    bool delivered = false, has_records = true;
    u64 context = 0;
    auto_ptr<dns::request> asked = make_auto<dns::request>();
    asked->name = stable_string(string_const_ref("nothing-here.invalid"));
    asked->context = 7;
    auto_ptr<handle> pending = comm.system_dns_query_a(
        std::move(asked), [&](auto_ptr<dns::request> back, auto_ptr<array<dns::a::record>> records) {
          delivered = true;
          context = back->context;
          has_records = static_cast<bool>(records);
        });
    ASSERT_TRUE(message_loop::run_until([&] { return delivered; }, 30000));
    EXPECT_EQ(context, 7u);
    EXPECT_FALSE(has_records);
  });
  if (!missing.empty()) ORV_SKIP_OR_FAIL(missing);
}

// The system's trusted certificates decide when there is no store; a chain
// they do not hold is refused, never accepted by default.
TEST_F(PlatformCommunicator2, TheSystemBundleDecidesWithoutAStore) {
  testing_support::self_signed_identity trusted("server.test");
  testing_support::self_signed_identity stranger("server.test");
  write_text(folder_.path() + "/bundle.pem", trusted.pem);
  platform::communicator2 comm(settings());
  for (const auto* identity : {&trusted, &stranger}) {
    bool delivered = false, accepted = false;
    auto made = make_shared<certificate_async_operation::info>();
    made->remote_address = named("server.test", 443);
    made->certificate_chain = make_shared<array<array<u8>>>();
    made->certificate_chain->push_back(identity->der);
    made->completion_callback = [&](shared_ptr<certificate_async_operation::info> decided) {
      delivered = true;
      accepted = decided->accepted;
    };
    certificate_verdict_holder holder;
    holder.request(made, comm.make_certificate_async_callback(stream_socket_options{}));
    ASSERT_TRUE(message_loop::run_until([&] { return delivered; }, kPlatformPatienceMs));
    EXPECT_EQ(accepted, identity == &trusted);
  }
}

}  // namespace
}  // namespace orv::network

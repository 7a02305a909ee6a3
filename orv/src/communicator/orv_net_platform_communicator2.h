// orv_net_platform_communicator2.h: `orv::network::platform::communicator2`,
// the communicator of this machine: the machine's name, the name servers of
// the resolver configuration (resolv.conf), the system hosts file, A and
// AAAA look-ups through the system resolver on a small pool of worker
// threads, and the system's trusted certificates as the verdict when the
// communicator's own store refuses a chain (or there is none).
//
// Look-ups: each question goes to the worker with the fewest questions in
// hand, so one hung getaddrinfo() call holds up only its own worker. The
// answer is delivered on the loop; destroying the handle before then drops
// it (a question not yet taken is never asked).
// Paths are injectable (tests); the hosts table is reread only when the
// file's modification time changes.
// Owns: its workers (destruction waits for a running look-up to return)
//   and the system trust store, loaded on first use.
// Thread: loop-bound, as the base.
// Errors: a failing thread start throws from the constructor; failed
//   look-ups answer with no records.
#pragma once

#include "orv_net_communicator2.h"
#include "orv_net_system_resolver.h"
#include "orv_system_trust_store.h"
#include "orv_thread_server.h"

namespace orv::network::platform {

class communicator2 final : public network::communicator2 {
 public:
  struct settings {
    shared_ptr<message::dispatcher> dispatcher;  // empty: the process message loop
    network::communicator2::construction_options base;
    string hosts_path = "/etc/hosts";
    string resolv_conf_path = "/etc/resolv.conf";
    string trust_bundle_path = public_key_cryptography::default_system_trust_bundle;
    // getaddrinfo() workers, 1 to 4.
    i32 resolver_workers = 3;
  };

  communicator2();
  explicit communicator2(settings chosen);
  ~communicator2() override;

  bool get_host_name(string& out) override;
  bool get_dns_servers(array<address>& out) override;
  auto_ptr<handle> system_dns_query_aaaa(auto_ptr<dns::request>&& question,
                                         dns_callback<dns::aaaa::record> done) override;
  auto_ptr<handle> system_dns_query_a(auto_ptr<dns::request>&& question, dns_callback<dns::a::record> done) override;

  // The questions each worker holds (tests).
  i32 worker_load(i32 worker) const;

  struct question;
  using server = thread::server<question, system::resolved>;

 private:
  template <class Record>
  auto_ptr<handle> submit(auto_ptr<dns::request>&& asked, dns_callback<Record>&& done, system::query_family family);
  bool verify_with_system(const address& remote, const array<array<u8>>& chain);

  struct worker_slot;
  array<auto_ptr<worker_slot>> workers_;
  string resolv_conf_path_;
  string trust_bundle_path_;
  auto_ptr<public_key_cryptography::system_verifier> system_trust_;
};

}  // namespace orv::network::platform

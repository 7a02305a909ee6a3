// orv_net_platform_communicator2.cpp: the machine's communicator; see
// orv_net_platform_communicator2.h.
#include "orv_net_platform_communicator2.h"

#include <atomic>

#include "orv_filesystem2.h"
#include "orv_time.h"

namespace orv::network::platform {

// One question for a worker. It holds its worker's load count for as long as
// it exists, wherever it ends (answered, dropped unasked, or delivered).
struct communicator2::question {
  // Counts for no worker: `load` stays empty and the destructor then subtracts nothing.
  question() = default;
  question(string asked, system::query_family kind, shared_ptr<std::atomic<i32>> counted)
      : name(std::move(asked)), family(kind), load(std::move(counted)) {
    // Counted at construction, before the question is posted, so a second look-up submitted right
    // after already sees this one in the load.
    load->fetch_add(1);
  }
  // The count travels with `load`: the moved-from pointer is empty, so however often a question is
  // moved, it is subtracted once.
  question(question&& other) noexcept
      : name(std::move(other.name)), family(other.family), load(std::move(other.load)) {}
  // A memberwise assignment would overwrite `load` without giving back the count it stands for.
  question& operator=(question&&) = delete;
  ~question() {
    if (load) load->fetch_sub(1);
  }

  string name;
  system::query_family family = system::query_family::ipv4;
  // Shared, so the counter outlives its slot if a question does; atomic, because questions can end
  // on the worker's thread or on the loop.
  shared_ptr<std::atomic<i32>> load;
};

namespace {

class resolver_worker final : public communicator2::server::worker_base {
 public:
  void process(communicator2::server::job& work) override {
    // Checked before the blocking look-up, which is not interrupted once it has begun here.
    if (work.is_cancelled()) return;
    work.response() = system::resolve_system(work.request().name.ref(), work.request().family);
  }
};

// The caller's request and callback, kept on the loop until the answer.
template <class Record>
struct waiting {
  auto_ptr<dns::request> asked;
  network::communicator2::dns_callback<Record> done;
};

// The unused pointer parameter only selects the overload by record type, which lets submit() stay
// one template for A and AAAA.
auto_ptr<array<dns::a::record>>& records_of(system::resolved& answer, const dns::a::record*) {
  return answer.ipv4;
}
auto_ptr<array<dns::aaaa::record>>& records_of(system::resolved& answer, const dns::aaaa::record*) {
  return answer.ipv6;
}

}  // namespace

struct communicator2::worker_slot {
  worker_slot()
      : load(make_shared<std::atomic<i32>>(0)),
        resolver(
            server::worker_factory([]() -> auto_ptr<server::worker_base> { return make_auto<resolver_worker>(); })) {}

  shared_ptr<std::atomic<i32>> load;
  server resolver;
};

communicator2::communicator2() : communicator2(settings{}) {}

communicator2::communicator2(settings chosen)
    : network::communicator2(std::move(chosen.dispatcher), std::move(chosen.base)),
      resolv_conf_path_(std::move(chosen.resolv_conf_path)),
      trust_bundle_path_(std::move(chosen.trust_bundle_path)) {
  // Clamped to 1 to 4: 0 becomes 1 and 9 becomes 4. submit() relies on at least one worker when it
  // takes workers_[0].
  const i32 count = chosen.resolver_workers < 1 ? 1 : (chosen.resolver_workers > 4 ? 4 : chosen.resolver_workers);
  for (i32 i = 0; i < count; ++i) workers_.push_back(make_auto<worker_slot>());
  // The system's trusted certificates decide when the store refuses a chain
  // or there is no store: never the accept-everything default.
  set_certificate_verification_failed(verification_failed_callback(this, &communicator2::verify_with_system));
  set_hosts_file(wstring::from_utf8(chosen.hosts_path.ref()).ref());
}

communicator2::~communicator2() {
  // Sockets and queries go before the workers they may be waiting for.
  for (auto_ptr<common_socket_info>& record : sockets_) record.reset();
  // Both are members of the base class, which would otherwise be destroyed only after `workers_`.
  nat64_detector_.reset();
}

bool communicator2::get_host_name(string& out) {
  return system::host_name(out);
}

// Appends to `out` and keeps what it held. The result tells whether this call added a server: with
// 2 entries before and 3 after it is true, while a readable file that yields none gives false.
bool communicator2::get_dns_servers(array<address>& out) {
  string content;
  if (!filesystem2::read_file(wstring::from_utf8(resolv_conf_path_.ref()).ref(), content)) return false;
  const i32 before = out.size();
  system::parse_resolv_conf(content.ref(), out);
  return out.size() > before;
}

// `worker` must be a valid index, from 0 to one less than the number of workers; it is not
// checked.
i32 communicator2::worker_load(i32 worker) const {
  return workers_[worker]->load->load();
}

// Splits a look-up in two: the worker gets only a copy of the name and the address family, while
// the request and callback wait in `kept` for the completion. A null request returns an empty
// handle and `done` is never called.
template <class Record>
auto_ptr<handle> communicator2::submit(auto_ptr<dns::request>&& asked, dns_callback<Record>&& done,
                                       system::query_family family) {
  if (!asked) return {};
  worker_slot* least = workers_[0].get();
  for (auto_ptr<worker_slot>& each : workers_) {
    // Strictly less, so the first of equals wins: loads 2, 1, 1 choose the second worker. A count
    // may drop during the scan, which can only make the choice less than ideal.
    if (each->load->load() < least->load->load()) least = each.get();
  }
  // Copied before `asked` is moved away below.
  string name(asked->name.ref());
  shared_ptr<waiting<Record>> kept = make_shared<waiting<Record>>();
  kept->asked = std::move(asked);
  kept->done = std::move(done);
  return least->resolver.post(
      question(std::move(name), family, least->load), server::completion([kept](question&, system::resolved& answer) {
        // Called from a local, so the callback object lives until the call returns.
        dns_callback<Record> call = std::move(kept->done);
        call(std::move(kept->asked), std::move(records_of(answer, static_cast<const Record*>(nullptr))));
      }));
}

auto_ptr<handle> communicator2::system_dns_query_a(auto_ptr<dns::request>&& question,
                                                   dns_callback<dns::a::record> done) {
  return submit<dns::a::record>(std::move(question), std::move(done), system::query_family::ipv4);
}

auto_ptr<handle> communicator2::system_dns_query_aaaa(auto_ptr<dns::request>&& question,
                                                      dns_callback<dns::aaaa::record> done) {
  return submit<dns::aaaa::record>(std::move(question), std::move(done), system::query_family::ipv6);
}

bool communicator2::verify_with_system(const address& remote, const array<array<u8>>& chain) {
  // Built at the first refused chain and kept for later ones.
  if (!system_trust_) system_trust_ = make_auto<public_key_cryptography::system_verifier>(trust_bundle_path_.data());
  array<array_const_ref<u8>> views;
  // The views borrow the bytes of `chain` in its order, so they are good only for this call.
  for (const array<u8>& each : chain) views.push_back(each.ref());
  return system_trust_->verify(&remote, views.ref(), time::parts::now());
}

}  // namespace orv::network::platform

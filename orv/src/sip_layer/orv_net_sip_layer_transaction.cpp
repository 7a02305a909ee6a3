#include "orv_net_sip_layer_transaction.h"

#include <utility>

#include "orv_exception.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_net_sip_layer_transaction_detail.h"
#include "orv_random_uniform.h"
#include "orv_sip_error.h"
#include "orv_time.h"

namespace orv::network::sip::layer {

namespace {

// A posted delivery of a request or response to the user.
class delivery final : public orv::message {
 public:
  delivery(transaction::message_callback target, u32 id, auto_ptr<xml::tree>&& delivered)
      : orv::message(ORV_HERE), target_(std::move(target)), id_(id), delivered_(std::move(delivered)) {}
  void handle() override {
    if (target_) target_(id_, std::move(delivered_));
  }

 private:
  transaction::message_callback target_;
  u32 id_;
  auto_ptr<xml::tree> delivered_;
};

// A posted hand-over of a transport report to the user.
template <class Info>
class report final : public orv::message {
 public:
  report(callback<void(auto_ptr<Info>)> target, auto_ptr<Info>&& info)
      : orv::message(ORV_HERE), target_(std::move(target)), info_(std::move(info)) {}
  void handle() override { target_(std::move(info_)); }

 private:
  callback<void(auto_ptr<Info>)> target_;
  auto_ptr<Info> info_;
};

// The 62 characters of a branch, in the order RFC 3261 implementations of
// this layer have always drawn them.
constexpr char branch_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool concerns(const abstract_transport::error_info& info, xml::tree& request) {
  const interned_names& n = interned_names::get();
  return info.concerns(attribute(request.attributes, n.transport).value, attribute(request.attributes, n.host).value,
                       attribute(request.attributes, n.port).value);
}

// Fail-over is worth trying on a dead channel or a refused connection.
bool is_channel_death(const error_stack& error) noexcept {
  for (const error_stack::entry& entry : error.entries()) {
    if (entry.domain == &error::domain() && entry.code == error::transport_dead_channel) return true;
    if (entry.domain != nullptr && string_const_ref(entry.domain->name()) == string_const_ref("ORV-SOCKET") &&
        entry.code == 4) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

const xml::tree* top_via(const xml::tree& message) noexcept {
  const interned_names& n = interned_names::get();
  return message.children.find_path3(n.headers, n.via_list, n.via);
}

const stable_string& top_branch(const xml::tree& message) noexcept {
  static const stable_string branch("branch");
  const xml::tree* via = top_via(message);
  if (via == nullptr) return xml::tree::empty().data;
  return via->child(interned_names::get().params).attributes.get(branch);
}

}  // namespace detail

u64 uptime_ms() noexcept {
  const i64 counts = time::hidden::performance_counter() - time::hidden::startup_counter();
  const i64 frequency = time::hidden::performance_frequency();
  if (counts <= 0 || frequency <= 0) return 0;
  return static_cast<u64>(counts / frequency * 1000 + counts % frequency * 1000 / frequency);
}

template <class Record>
void transaction::branch_index<Record>::add(Record* record) {
  const auto found = map_.find(string_const_ref(record->branch));
  if (found == map_.end()) {
    array<Record*> fresh;
    fresh.push_back(record);
    map_.emplace(record->branch, std::move(fresh));
    return;
  }
  found->second.push_back(record);
}

template <class Record>
void transaction::branch_index<Record>::remove(Record* record) noexcept {
  const auto found = map_.find(string_const_ref(record->branch));
  if (found == map_.end()) return;
  array<Record*>& bucket = found->second;
  for (i32 i = 0; i < bucket.size(); ++i) {
    if (bucket[i] == record) {
      bucket.erase(i, 1);
      break;
    }
  }
  if (bucket.empty()) map_.erase(found);
}

transaction::transaction(dns::client& resolver, shared_ptr<abstract_transport> carrier, string_const_ref name,
                         const options& limits)
    : resolver_(resolver),
      log_name_(format("%{}SipTransaction[%{}]", name, reinterpret_cast<std::uintptr_t>(this))),
      transport_(std::move(carrier)),
      options_(limits),
      notifier_(transport_->dispatcher()) {
  transport_->response_received = abstract_transport::message_callback(this, &transaction::on_transport_response);
  transport_->request_received = abstract_transport::message_callback(this, &transaction::on_transport_request);
  transport_->error = abstract_transport::error_callback(this, &transaction::on_transport_failure);
  transport_->message_pre_send = abstract_transport::pre_send_callback(this, &transaction::on_transport_pre_send);
  transport_->channel_addresses = abstract_transport::addresses_callback(this, &transaction::on_transport_addresses);
  auto timed_out = make_shared<error_stack>();
  timed_out->add(error::domain(), error::transaction_timed_out, ORV_HERE);
  timeout_error_ = std::move(timed_out);
}

transaction::~transaction() {
  while (!clients_.empty()) client_terminate(clients_.size() - 1);
  while (!servers_.empty()) server_terminate(servers_.size() - 1);
  notifier_.cancel();
  // The transport may outlive the layer: it must not call into it.
  transport_->response_received = nullptr;
  transport_->request_received = nullptr;
  transport_->error = nullptr;
  transport_->message_pre_send = nullptr;
  transport_->channel_addresses = nullptr;
}

string transaction::make_branch() {
  char text[23] = {'z', '9', 'h', 'G', '4', 'b', 'K'};
  random::fill_secure_from_alphabet(array_ref<char>(text + 7, 16), branch_alphabet);
  return string(string_const_ref(text, 23));
}

void transaction::set_new_branch(xml::tree& message) {
  const interned_names& n = interned_names::get();
  static const stable_string branch("branch");
  xml::tree& via = child(child(child(message, n.headers), n.via_list), n.via);
  stable_string fresh(make_branch());
  child(via, n.params).attributes.set(branch, fresh);
}

void transaction::send_stateless(auto_ptr<xml::tree>&& message) {
  static const stable_string cancel("CANCEL");
  if (message->name == interned_names::get().request && detail::method_of(*message) != cancel) {
    set_new_branch(*message);
  }
  if (on_message_authenticate) on_message_authenticate(*message);
  auto_ptr<xml::tree> sent = std::move(message);
  transport_->do_send(std::move(sent));
}

void transaction::deliver(const message_callback& target, u32 id, auto_ptr<xml::tree>&& delivered) {
  notifier_.post(make_auto<delivery>(target, id, std::move(delivered)));
}

void transaction::post_error(auto_ptr<error_message>& slot, shared_ptr<const error_stack> error) {
  if (!slot) return;  // a record reports one error in its life
  slot->error = std::move(error);
  notifier_.post(std::move(slot));
}

void transaction::debug(const char* handler, const xml::tree& request, u32 id) const {
  if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message(handler)
        .set_stable_string_attribute("Method", detail::method_of(request))
        .set_uint_attribute("Id", id);
  }
}

void transaction::send(const xml::tree& message) { transport_->do_send(message.clone()); }

void transaction::on_transport_pre_send(xml::tree& message) {
  if (on_message_pre_send) on_message_pre_send(message);
}

void transaction::on_transport_addresses(auto_ptr<abstract_transport::channel_addresses_info> info) {
  if (!on_channel_addresses) return;
  notifier_.post(make_auto<report<abstract_transport::channel_addresses_info>>(on_channel_addresses, std::move(info)));
}

void transaction::on_transport_failure(auto_ptr<abstract_transport::error_info> info) {
  shared_ptr<const error_stack> shared;
  auto share = [&]() -> const shared_ptr<const error_stack>& {
    if (!shared) shared = make_shared<error_stack>(info->error);
    return shared;
  };
  bool any_error = false;
  bool server_concerned = false;
  for (i32 i = servers_.size() - 1; i >= 0; --i) {
    if (!concerns(*info, servers_[i]->request)) continue;
    server_concerned = true;
    if (servers_[i]->error) any_error = true;
    post_error(servers_[i]->error, share());
  }
  bool failed_over = false;
  for (i32 i = clients_.size() - 1; i >= 0; --i) {
    if (i >= clients_.size() || !concerns(*info, clients_[i]->request)) continue;
    if (!server_concerned && is_channel_death(info->error) && fail_over(i)) {
      failed_over = true;
      continue;
    }
    if (clients_[i]->error) any_error = true;
    post_error(clients_[i]->error, share());
    client_terminate(i);
  }
  if (!on_transport_error || (!any_error && failed_over)) return;
  notifier_.post(make_auto<report<abstract_transport::error_info>>(on_transport_error, std::move(info)));
}

void transaction::refresh_targets() noexcept {
  for (auto_ptr<host_transports_entry>& list : target_lists_) list->expires_ns = 0;
}

}  // namespace orv::network::sip::layer

namespace orv::network::sip::layer {
template class transaction::branch_index<transaction::client_record>;
template class transaction::branch_index<transaction::server_record>;
}  // namespace orv::network::sip::layer

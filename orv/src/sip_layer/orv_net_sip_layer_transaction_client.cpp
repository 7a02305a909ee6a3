// The client side of the transaction layer (RFC 3261 section 17.1, RFC 6026
// section 7.2) and the transport targets from NAPTR answers (RFC 3263
// section 4.1).
//
// States (client_state) and their transitions:
//   INVITE:  calling -1xx-> proceeding -2xx-> accepted (Timer M ends it)
//            calling|proceeding -3xx..6xx-> completed (ACK sent; Timer D
//            over "udp", else the end at once)
//            calling -Timer B-> fail-over (fresh timers) or time-out error
//   other:   trying -1xx-> proceeding -final-> completed (Timer K over
//            "udp", else the end at once)
//            trying|proceeding -Timer F-> fail-over (trying over "udp")
//            or time-out error
// Invariants: a record's timers run only while it is in `clients_`
// (removing it destroys its notifiers); a record is in `client_branches_`
// exactly while it is in `clients_`; `waiting_for_targets` holds only while
// its target list's NAPTR query runs or has not yet been applied to it.
#include <utility>

#include "orv_exception.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_net_address.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transaction_detail.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_error.h"

namespace orv::network::sip::layer {

namespace {

constexpr const char* kStart = "orv::network::sip::transaction::start_client_transaction";
constexpr const char* kNaptrDone = "orv::network::sip::layer::transaction::DnsNaptrDone";

const char* handler_name(client_state state) noexcept {
  switch (state) {
    case client_state::invite_calling: return "orv::network::sip::transaction::CtransInviteCalling";
    case client_state::invite_proceeding: return "orv::network::sip::transaction::CtransInviteProceeding";
    case client_state::invite_accepted: return "orv::network::sip::transaction::CtransInviteAccepted";
    case client_state::invite_completed: return "orv::network::sip::transaction::CtransInviteCompleted";
    case client_state::trying: return "orv::network::sip::transaction::CtransTrying";
    case client_state::proceeding: return "orv::network::sip::transaction::CtransProceeding";
    case client_state::completed: return "orv::network::sip::transaction::CtransCompleted";
  }
  return "";
}

string lower_case(string_const_ref text) {
  string out(text);
  for (i32 i = 0; i < out.size(); ++i) out[i] = ascii::to_lower(out[i]);
  return out;
}

const stable_string& cseq_method(const xml::tree& message) noexcept {
  const interned_names& n = interned_names::get();
  return message.child(n.headers).child(n.cseq).attributes.get(n.method);
}

}  // namespace

i32 transaction::client_index(u32 id) const noexcept {
  return detail::index_by_id(clients_, id);
}

void transaction::arm_client_timer(client_record& record, bool retransmit, u32 delay_ms,
                                   void (transaction::*handler)(u32)) {
  const u32 id = record.id;
  notifier& timer = retransmit ? record.retransmit : record.timeout;
  timer.post_after(make_fun_message(ORV_HERE, [this, id, handler] { (this->*handler)(id); }), delay_ms);
}

u32 transaction::start_client_transaction(auto_ptr<xml::tree>&& request, message_callback response,
                                          error_callback failure) {
  if (!response || !failure) {
    throw general_exception("sip::layer::transaction::start_client_transaction: Missing callback");
  }
  const interned_names& n = interned_names::get();
  static const stable_string cancel("CANCEL");
  static const stable_string invite("INVITE");
  // A CANCEL keeps the branch of the request it cancels (RFC 3261 section 9.1).
  if (detail::method_of(*request) != cancel) set_new_branch(*request);
  if (on_message_authenticate) on_message_authenticate(*request);

  auto_ptr<client_record> made = make_auto<client_record>(transport_->dispatcher());
  client_record& record = *made;
  record.state = detail::method_of(*request) == invite ? client_state::invite_calling : client_state::trying;
  record.id = next_client_id_;
  record.on_response = std::move(response);
  record.error = make_auto<error_message>(std::move(failure), record.id);
  outgoing_.count(uptime_ms(), detail::method_of(*request));

  // Transport choice (RFC 3263 section 4.1): the request's own, "udp" for an
  // IP literal, else the targets of the host's NAPTR records.
  small_string_map::entry& transport = attribute(request->attributes, n.transport);
  if (string::equals_nocase(transport.value, "auto")) transport.value = stable_string();
  bool send_now = !transport.value.empty();
  if (!send_now) {
    const string_const_ref host = request->attributes.get(n.host);
    const address parsed = address::parse(host, 0);
    if (parsed.host_name.empty() && (parsed.ipv4 != 0 || parsed.has_ipv6())) {
      if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
        log.append_message(kStart)
            .append_message(
                "\nUnspecified transport and host is an IP address.\nSkipping DNS NAPTR query and using default "
                "transport UDP.")
            .set_stable_string_attribute("Method", detail::method_of(*request))
            .set_attribute("Host", host);
      }
      transport.value = n.udp;
      send_now = true;
    } else {
      const bool secure = is_sips_uri(request->attributes.get(n.request_uri));
      const string name = lower_case(host);
      host_transports_entry* list = find_list(name, secure);
      if (list == nullptr) list = &add_list(name, secure);
      record.targets = list;
      const bool stale = list->answered && list->expires_ns <= message_loop::now_ns();
      if (!list->is_querying() && (!list->answered || stale)) query_naptr(*list);
      if (list->answered && list->choices.empty()) {
        // A list whose answer gave nothing usable while nobody waited.
        append_best_effort_targets(*list, request->attributes.get(n.request_uri));
      }
      if (list->answered && !list->choices.empty()) {
        apply_transport_choice(*list, *request);
        send_now = true;
      } else {
        record.waiting_for_targets = true;
      }
    }
  }
  record.request = std::move(*request);
  record.branch = string(detail::top_branch(record.request));
  record.cseq_method = cseq_method(record.request);
  clients_.push_back(std::move(made));
  client_branches_.add(&record);
  const u32 id = next_client_id_++;
  if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message(kStart).set_stable_string_attribute("Method", detail::method_of(record.request)).set_uint_attribute("Id", id);
  }
  if (send_now) {
    try {
      client_send(clients_.size() - 1, record.request);
    } catch (...) {
      client_terminate(client_index(id));
      throw;
    }
  }
  return id;
}

u32 transaction::start_client_transaction(auto_ptr<xml::tree>&& request) {
  return start_client_transaction(std::move(request), on_response, on_response_error);
}

void transaction::client_send(i32 index, const xml::tree& request) {
  client_record& record = *clients_[index];
  const stable_string& transport = request.attributes.get(interned_names::get().transport);
  if (detail::is_udp(request)) {
    record.interval = timers::first_retransmit;
    arm_client_timer(record, true, record.interval, &transaction::client_retransmit);  // Timer A or E
  }
  if (transport.empty()) return;
  send(request);
  arm_client_timer(record, false, timers::timeout, &transaction::client_timeout);
}

bool transaction::fail_over(i32 index) {
  client_record& record = *clients_[index];
  if (record.state != client_state::invite_calling && record.state != client_state::trying) return false;
  host_transports_entry* list = record.targets;
  if (list == nullptr || list->choices.empty()) return false;
  const string_const_ref transport = record.request.attributes.get(interned_names::get().transport);
  if (transport == string_const_ref(list->choices[static_cast<i32>(list->current)].transport)) {
    if (list->current + 1 >= static_cast<u32>(list->choices.size())) return false;
    ++list->current;
  }
  apply_transport_choice(*list, record.request);
  record.retransmit.cancel_all();
  record.timeout.cancel_all();
  client_send(index, record.request);
  return true;
}

void transaction::on_transport_response(auto_ptr<xml::tree> response) {
  // RFC 3261 section 17.1.3: the top Via branch and the CSeq method.
  const string_const_ref branch = detail::top_branch(*response);
  const stable_string& method = cseq_method(*response);
  const array<client_record*>* bucket = client_branches_.find(branch);
  if (bucket == nullptr) return;
  for (client_record* record : *bucket) {
    if (string_const_ref(record->cseq_method) != string_const_ref(method)) continue;
    client_response(*record, std::move(response));
    return;
  }
}

void transaction::client_response(client_record& record, auto_ptr<xml::tree>&& response) {
  debug(handler_name(record.state), record.request, record.id);
  const char kind = detail::response_class(*response);
  const client_state state = record.state;
  switch (state) {
    case client_state::invite_calling:
    case client_state::invite_proceeding:
      if (state == client_state::invite_calling) record.timeout.cancel_all();  // Timer B
      if (kind == '1') {
        record.retransmit.cancel_all();
        record.state = client_state::invite_proceeding;
        deliver(record.on_response, record.id, std::move(response));
      } else if (kind == '2') {
        record.retransmit.cancel_all();
        record.state = client_state::invite_accepted;
        deliver(record.on_response, record.id, std::move(response));
        arm_client_timer(record, false, timers::timeout, &transaction::client_timeout);  // Timer M
      } else {
        client_final_failure(record, std::move(response));
      }
      return;
    case client_state::invite_accepted:
      if (kind == '2') deliver(record.on_response, record.id, std::move(response));
      return;
    case client_state::invite_completed:
      if (kind != '1' && kind != '2') send(record.ack);  // the response went lost: acknowledge again
      return;
    case client_state::trying:
    case client_state::proceeding:
      if (kind == '1') {
        record.state = client_state::proceeding;
        deliver(record.on_response, record.id, std::move(response));
        return;
      }
      record.state = client_state::completed;
      record.retransmit.cancel_all();
      record.timeout.cancel_all();
      deliver(record.on_response, record.id, std::move(response));
      if (detail::is_udp(record.request)) {
        arm_client_timer(record, false, timers::k, &transaction::client_end);
      } else {
        client_terminate(client_index(record.id));
      }
      return;
    case client_state::completed:
      return;
  }
}

void transaction::client_final_failure(client_record& record, auto_ptr<xml::tree>&& response) {
  record.state = client_state::invite_completed;
  auto_ptr<xml::tree> ack;
  make_ack_for_error_response(ack, record.request, *response);
  record.ack = std::move(*ack);
  if (on_message_authenticate) on_message_authenticate(record.ack);
  send(record.ack);
  deliver(record.on_response, record.id, std::move(response));
  if (detail::is_udp(record.request)) {
    record.retransmit.cancel_all();
    arm_client_timer(record, false, timers::d, &transaction::client_end);
  } else {
    client_terminate(client_index(record.id));
  }
}

void transaction::client_retransmit(u32 id) {
  const i32 index = client_index(id);
  if (index < 0) return;
  client_record& record = *clients_[index];
  const bool invite = record.state == client_state::invite_calling;
  debug(invite ? "orv::network::sip::transaction::CtransInviteRetransmit"
               : "orv::network::sip::transaction::CtransRetransmit",
        record.request, id);
  send(record.request);
  if (invite) {
    record.interval *= 2;  // Timer A: no upper bound
  } else if (record.state == client_state::trying) {
    record.interval = record.interval * 2 < timers::t2 ? record.interval * 2 : timers::t2;
  } else {
    record.interval = timers::t2;
  }
  arm_client_timer(record, true, record.interval, &transaction::client_retransmit);
}

void transaction::client_timeout(u32 id) {
  const i32 index = client_index(id);
  if (index < 0) return;
  client_record& record = *clients_[index];
  debug("orv::network::sip::transaction::CtransTimeout", record.request, id);
  if (detail::is_udp(record.request) && fail_over(index)) return;
  if (record.state != client_state::invite_accepted) post_error(record.error, timeout_error_);
  client_terminate(index);
}

void transaction::client_end(u32 id) {
  const i32 index = client_index(id);
  if (index >= 0) client_terminate(index);
}

void transaction::client_terminate(i32 index) {
  client_record& record = *clients_[index];
  debug("orv::network::sip::transaction::CtransTerminate", record.request, record.id);
  client_branches_.remove(&record);
  clients_.erase(index, 1);
}

void transaction::terminate_client_transaction(u32 id) {
  const i32 index = client_index(id);
  if (index >= 0) client_terminate(index);
}

auto_ptr<xml::tree> transaction::create_cancel(u32 id) const {
  const i32 index = client_index(id);
  if (index < 0) return {};
  const interned_names& n = interned_names::get();
  static const stable_string cancel("CANCEL");
  const xml::tree& request = clients_[index]->request;
  auto_ptr<xml::tree> made = make_auto<xml::tree>(n.request);
  attribute(made->attributes, n.method).value = cancel;
  for (const stable_string* key : {&n.host, &n.port, &n.transport, &n.request_uri}) {
    attribute(made->attributes, *key).value = request.attributes.get(*key);
  }
  xml::tree& headers = made->children.emplace_back(n.headers);
  const xml::tree& source = request.child(n.headers);
  for (const stable_string* name : {&n.call_id, &n.to, &n.from, &n.cseq, &n.via_list, &n.route_list}) {
    const xml::tree& found = source.child(*name);
    if (&found == &xml::tree::empty()) continue;
    xml::tree& copy = headers.children.push_back(found);
    if (name == &n.cseq) attribute(copy.attributes, n.method).value = cancel;
  }
  return made;
}

host_transports_entry* transaction::find_list(string_const_ref name, bool secure) noexcept {
  for (auto_ptr<host_transports_entry>& list : target_lists_) {
    if (list->secure == secure && string_const_ref(list->host) == name) return list.get();
  }
  return nullptr;
}

host_transports_entry& transaction::add_list(string_const_ref name, bool secure) {
  if (target_lists_.size() >= options_.max_target_lists) {
    // Request-URIs may come from peers (Contact, Record-Route): the lists
    // must not grow without bound. The oldest list no transaction uses and
    // no look-up fills goes.
    for (i32 i = 0; i < target_lists_.size(); ++i) {
      const host_transports_entry* candidate = target_lists_[i].get();
      bool used = candidate->is_querying();
      for (i32 c = 0; c < clients_.size() && !used; ++c) used = clients_[c]->targets == candidate;
      if (!used) {
        target_lists_.erase(i, 1);
        break;
      }
    }
  }
  auto_ptr<host_transports_entry> fresh = make_auto<host_transports_entry>();
  fresh->host = name;
  fresh->secure = secure;
  host_transports_entry& made = *fresh;
  target_lists_.push_back(std::move(fresh));
  return made;
}

void transaction::query_naptr(host_transports_entry& list) {
  auto_ptr<dns::request> question = make_auto<dns::request>();
  question->name = stable_string(list.host);
  question->context = reinterpret_cast<std::uintptr_t>(&list);
  list.naptr_request = resolver_.query_naptr(std::move(question),
                                       dns::client::result_callback<dns::naptr::record>(this, &transaction::dns_naptr_done));
  if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
    log.append_message(kStart).append_message(format("\nQuerying DNS NAPTR record for '%{}'.", list.host));
  }
}

void transaction::dns_naptr_done(auto_ptr<dns::request> question, auto_ptr<array<dns::naptr::record>> records) {
  host_transports_entry* list = nullptr;
  for (auto_ptr<host_transports_entry>& candidate : target_lists_) {
    if (reinterpret_cast<std::uintptr_t>(candidate.get()) == question->context) list = candidate.get();
  }
  if (list == nullptr) return;
  // The answer replaces what an earlier one gave (a refresh after the TTL or
  // a network change); transactions under way keep the target they use.
  list->answered = true;
  list->choices.clear();
  list->current = 0;
  i64 ttl_ms = -1;
  if (records) {
    if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message(kNaptrDone)
          .append_message("\nDNS NAPTR query provided the following records:")
          .append_message(naptr_log_lines(*records));
    }
    ttl_ms = append_naptr_targets(*list, *records);
  }
  if (ttl_ms < 0) ttl_ms = dns::client::no_expiry_cache_ms;
  list->expires_ns = message_loop::now_ns() + ttl_ms * 1000000;
  for (i32 i = 0; i < clients_.size(); ++i) {
    client_record& record = *clients_[i];
    if (record.targets != list || !record.waiting_for_targets) continue;
    record.waiting_for_targets = false;
    if (list->choices.empty()) {
      if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
        log.append_message(kNaptrDone)
            .append_message(format("\nDNS NAPTR record for '%{}' is unusable or not available.\nUsing best effort "
                                   "transport(s).",
                                   list->host));
      }
      append_best_effort_targets(*list, record.request.attributes.get(interned_names::get().request_uri));
    }
    apply_transport_choice(*list, record.request);
    const u32 id = record.id;
    try {
      client_send(i, record.request);
    } catch (...) {
      // The first send failed: the user hears of it as a failed transaction
      // (no exception may leave a message handler).
      auto stack = make_shared<error_stack>();
      stack->add(sip::error::domain(), sip::error::transport_dead_channel, ORV_HERE);
      post_error(record.error, std::move(stack));
      client_terminate(client_index(id));
      --i;
    }
  }
  // The handle goes last: releasing it may release this callback's target.
  auto_ptr<handle> done = std::move(list->naptr_request);
}

}  // namespace orv::network::sip::layer

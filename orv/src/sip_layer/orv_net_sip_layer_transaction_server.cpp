// The server side of the transaction layer (RFC 3261 sections 17.2 and
// 17.2.3, RFC 2543 matching for requests without the "z9hG4bK" cookie).
//
// States (server_state) and their transitions, by the request handler
// (server_request) and the response handler (server_response):
//   INVITE:  invite_proceeding (100 sent) -2xx-> invite_accepted (Timer L
//            ends it) | -3xx..6xx-> invite_completed (Timer G over "udp",
//            Timer H) -ACK-> invite_confirmed (Timer I over "udp", else the
//            end at once); Timer H ends invite_completed with the time-out.
//   other:   trying -1xx-> proceeding -final-> completed (Timer J over
//            "udp", else the end at once); trying and proceeding end with
//            the time-out after 32 s when the user never answers.
// Invariants: a record is in `server_branches_` exactly while it is in
// `servers_`; `servers_` never holds more than
// `options::max_server_transactions` records; a record's timers run only
// while it is in `servers_`.
#include <utility>

#include "orv_exception.h"
#include "orv_incident.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transaction_detail.h"
#include "orv_sip_derived_messages.h"

namespace orv::network::sip::layer {

namespace {

struct server_names {
  stable_string invite{"INVITE"};
  stable_string tag{"tag"};
  stable_string this_field_was{"this-field-was"};
  stable_string missing{"missing"};
  stable_string branch{"branch"};

  static const server_names& get() {
    static const server_names names;
    return names;
  }
};

const xml::tree* header(const xml::tree& message, const stable_string& name) noexcept {
  return message.children.find_path2(interned_names::get().headers, name);
}

bool is_well_formed(const xml::tree& request) noexcept {
  const interned_names& n = interned_names::get();
  for (const stable_string* name : {&n.to, &n.from, &n.cseq, &n.call_id}) {
    if (header(request, *name) == nullptr) return false;
  }
  return detail::top_via(request) != nullptr;
}

const stable_string& header_tag(const xml::tree& message, const stable_string& name) noexcept {
  const xml::tree* found = header(message, name);
  if (found == nullptr) return xml::tree::empty().data;
  return found->child(interned_names::get().params).attributes.get(server_names::get().tag);
}

bool trees_equal(const xml::tree* a, const xml::tree* b) noexcept {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// RFC 2543 section 17: the Request-URI, the tags, Call-ID, CSeq and the top
// Via; an ACK's To tag is compared with the one the server gave in its
// response, and only the CSeq number (the method differs).
bool matches_rfc2543(const xml::tree& incoming, const transaction::server_record& record) {
  const interned_names& n = interned_names::get();
  const xml::tree& stored = record.request;
  if (incoming.attributes.get(n.request_uri) != stored.attributes.get(n.request_uri)) return false;
  const bool ack = detail::method_of(incoming) == n.ack;
  const stable_string& to_tag = ack ? header_tag(record.last_response, n.to) : header_tag(stored, n.to);
  if (header_tag(incoming, n.to) != to_tag) return false;
  if (header_tag(incoming, n.from) != header_tag(stored, n.from)) return false;
  if (!trees_equal(header(incoming, n.call_id), header(stored, n.call_id))) return false;
  if (ack) {
    const xml::tree* a = header(incoming, n.cseq);
    const xml::tree* b = header(stored, n.cseq);
    if (a == nullptr || b == nullptr || a->data != b->data) return false;
  } else if (!trees_equal(header(incoming, n.cseq), header(stored, n.cseq))) {
    return false;
  }
  return trees_equal(detail::top_via(incoming), detail::top_via(stored));
}

// RFC 3261 section 17.2.3: the branch (already equal: the index found the
// record by it), the sent-by host and port, and the method, an ACK
// matching its INVITE.
bool matches_rfc3261(const xml::tree& incoming, const transaction::server_record& record) {
  const interned_names& n = interned_names::get();
  const xml::tree* via = detail::top_via(incoming);
  const xml::tree* stored_via = detail::top_via(record.request);
  if (via == nullptr || stored_via == nullptr) return false;
  if (via->attributes.get(n.host) != stored_via->attributes.get(n.host)) return false;
  if (via->attributes.get(n.port) != stored_via->attributes.get(n.port)) return false;
  const stable_string& method = detail::method_of(incoming);
  const stable_string& stored_method = detail::method_of(record.request);
  return method == stored_method || (method == n.ack && stored_method == server_names::get().invite);
}

// The placeholder of a missing From or To.
void missing_address(xml::tree& headers, const stable_string& name, const stable_string& scheme) {
  const interned_names& n = interned_names::get();
  const server_names& s = server_names::get();
  xml::tree& node = headers.children.emplace_back(name);
  attribute(node.attributes, n.display_name).value = stable_string("This field was missing");
  xml::tree& uri = node.children.emplace_back(n.uri);
  attribute(uri.attributes, n.scheme).value = scheme;
  attribute(uri.attributes, n.user).value = s.missing;
  attribute(uri.attributes, n.host).value = s.missing;
}

// "400 Bad Request" to a request missing a header the layer needs: copies of
// what it has, placeholders for the rest, to the channel it came in on.
auto_ptr<xml::tree> make_bad_request(const xml::tree& request) {
  const interned_names& n = interned_names::get();
  const server_names& s = server_names::get();
  auto_ptr<xml::tree> answer = make_auto<xml::tree>(n.response);
  attribute(answer->attributes, n.version).value = n.sip_version;
  attribute(answer->attributes, n.code).value = stable_string("400");
  attribute(answer->attributes, n.phrase).value = stable_string("Bad Request");
  for (const stable_string* key : {&n.host, &n.port, &n.transport}) {
    attribute(answer->attributes, *key).value = request.attributes.get(*key);
  }
  const stable_string& transport = request.attributes.get(n.transport);
  const stable_string& scheme = string::equals_nocase(transport, "tls") ? n.sips : n.sip;
  xml::tree& headers = answer->children.emplace_back(n.headers);
  auto copy = [&](const stable_string& name) {
    const xml::tree* found = header(request, name);
    if (found != nullptr) headers.children.push_back(*found);
    return found != nullptr;
  };
  if (!copy(n.from)) missing_address(headers, n.from, scheme);
  if (!copy(n.call_id)) headers.children.emplace_back(n.call_id, stable_string("ThisFieldWasMissing"));
  if (!copy(n.cseq)) {
    xml::tree& cseq = headers.children.emplace_back(n.cseq, stable_string("999999999"));
    attribute(cseq.attributes, n.method).value = detail::method_of(request);
  }
  if (detail::top_via(request) != nullptr) {
    copy(n.via_list);
  } else {
    xml::tree& via = headers.children.emplace_back(n.via_list).children.emplace_back(n.via);
    attribute(via.attributes, n.protocol).value = stable_string("SIP");
    attribute(via.attributes, n.version).value = stable_string("2.0");
    attribute(via.attributes, n.transport).value = stable_string(via_transport_token(transport));
    attribute(via.attributes, n.host).value = s.missing;
    attribute(via.attributes, n.port).value = stable_string("5060");
    attribute(child(via, n.params).attributes, s.this_field_was).value = s.missing;
  }
  if (!copy(n.to)) missing_address(headers, n.to, scheme);
  return answer;
}

const char* handler_name(server_state state) noexcept {
  switch (state) {
    case server_state::invite_proceeding: return "orv::network::sip::transaction::StransInviteProceeding";
    case server_state::invite_accepted: return "orv::network::sip::transaction::StransInviteAccepted";
    case server_state::invite_completed: return "orv::network::sip::transaction::StransInviteCompleted";
    case server_state::invite_confirmed: return "orv::network::sip::transaction::StransInviteConfirmed";
    case server_state::trying: return "orv::network::sip::transaction::StransTrying";
    case server_state::proceeding: return "orv::network::sip::transaction::StransProceeding";
    case server_state::completed: return "orv::network::sip::transaction::StransCompleted";
  }
  return "";
}

}  // namespace

i32 transaction::server_index(u32 id) const noexcept {
  return detail::index_by_id(servers_, id);
}

void transaction::arm_server_timer(server_record& record, bool retransmit, u32 delay_ms,
                                   void (transaction::*handler)(u32)) {
  const u32 id = record.id;
  notifier& timer = retransmit ? record.retransmit : record.timeout;
  timer.post_after(make_fun_message(ORV_HERE, [this, id, handler] { (this->*handler)(id); }), delay_ms);
}

transaction::server_record* transaction::match_server(const xml::tree& request) const {
  const stable_string& branch = detail::top_branch(request);
  const array<server_record*>* bucket = server_branches_.find(branch);
  if (bucket == nullptr) return nullptr;
  const bool rfc3261 = branch.size() > 7 && string_const_ref(branch).sub(0, 7) == string_const_ref("z9hG4bK");
  for (server_record* record : *bucket) {
    if (rfc3261 ? matches_rfc3261(request, *record) : matches_rfc2543(request, *record)) return record;
  }
  return nullptr;
}

void transaction::on_transport_request(auto_ptr<xml::tree> request) {
  if (!is_well_formed(*request)) {
    transport_->do_send(make_bad_request(*request));
    return;
  }
  if (server_record* matched = match_server(*request)) {
    server_request(*matched, std::move(request));
    return;
  }
  if (detail::method_of(*request) == interned_names::get().ack) {
    deliver(on_request, 0, std::move(request));  // the ACK of a 2xx, or a stray one
    return;
  }
  open_server(std::move(request));
}

void transaction::open_server(auto_ptr<xml::tree>&& request) {
  if (servers_.size() >= options_.max_server_transactions) {
    // RFC 3261 section 21.5.4: overloaded; answered without state so that
    // a flood of new branches cannot grow the table.
    if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
      log.append_message("orv::network::sip::transaction::open_server\nToo many server transactions.")
          .set_stable_string_attribute("Method", detail::method_of(*request))
          .set_int_attribute("Limit", options_.max_server_transactions);
    }
    auto_ptr<xml::tree> refusal;
    make_response(refusal, "503", "Service Unavailable", *request);
    transport_->do_send(std::move(refusal));
    return;
  }
  const bool invite = detail::method_of(*request) == server_names::get().invite;
  auto_ptr<server_record> made = make_auto<server_record>(transport_->dispatcher());
  server_record& record = *made;
  record.state = invite ? server_state::invite_proceeding : server_state::trying;
  // The id is taken before anything can throw: ids are never reused.
  record.id = next_server_id_++;
  record.request = *request;
  record.branch = string(detail::top_branch(record.request));
  record.error = make_auto<error_message>(on_request_error, record.id);
  servers_.push_back(std::move(made));
  server_branches_.add(&record);
  const u32 id = record.id;
  try {
    incoming_.count(uptime_ms(), detail::method_of(record.request));
    if (invite) {
      // RFC 3261 section 17.2.1: 100 Trying at once.
      auto_ptr<xml::tree> trying;
      make_trying_response(trying, record.request);
      record.last_response = std::move(*trying);
      if (on_message_authenticate) on_message_authenticate(record.last_response);
      send(record.last_response);
    } else {
      // A non-INVITE request the user never answers would otherwise hold its
      // slot for ever; its client gives up after Timer F (32 s) anyway.
      arm_server_timer(record, false, timers::unanswered_server, &transaction::server_timeout);
    }
  } catch (const exception& failure) {
    // The transaction could not start (the 100 Trying did not go out): it
    // ends unseen, and the request with it, as if it never came; the
    // client sends it again. No exception may leave the transport's
    // delivery.
    if (auto log = ::orv::incident::debug(ORV_HERE, log_name_)) {
      string text;
      log.append_message("orv::network::sip::transaction::open_server\nThe transaction could not start.")
          .set_stable_string_attribute("Method", detail::method_of(*request))
          .set_string_attribute("Error", failure.what(text));
    }
    const i32 index = server_index(id);
    if (index >= 0) server_terminate(index);
    return;
  }
  deliver(on_request, id, std::move(request));
}

void transaction::server_request(server_record& record, auto_ptr<xml::tree>&& request) {
  const bool ack = detail::method_of(*request) == interned_names::get().ack;
  switch (record.state) {
    case server_state::invite_proceeding:
    case server_state::proceeding:
    case server_state::completed:
      if (ack && record.state == server_state::invite_proceeding) {
        deliver(on_request, 0, std::move(request));
      } else if (!record.last_response.name.empty()) {
        send(record.last_response);
      }
      return;
    case server_state::invite_accepted:
      if (ack) deliver(on_request, 0, std::move(request));
      return;
    case server_state::invite_completed:
      if (!ack) {
        send(record.last_response);
        return;
      }
      record.state = server_state::invite_confirmed;
      record.retransmit.cancel_all();
      record.timeout.cancel_all();
      if (detail::is_udp(record.request)) {
        arm_server_timer(record, false, timers::i, &transaction::server_end);
      } else {
        server_terminate(server_index(record.id));
      }
      return;
    case server_state::invite_confirmed:
    case server_state::trying:
      return;
  }
}

void transaction::store_and_send(server_record& record, const xml::tree& response) {
  record.last_response = response;
  send(response);
}

void transaction::send_server_response(u32 id, auto_ptr<xml::tree>&& response) {
  const i32 index = server_index(id);
  if (index < 0) return;
  if (on_message_authenticate) on_message_authenticate(*response);
  server_response(index, std::move(response));
}

void transaction::server_response(i32 index, auto_ptr<xml::tree>&& response) {
  server_record& record = *servers_[index];
  debug(handler_name(record.state), record.request, record.id);
  const char kind = detail::response_class(*response);
  switch (record.state) {
    case server_state::invite_proceeding:
      if (kind == '1') {
        store_and_send(record, *response);
      } else if (kind == '2') {
        send(*response);
        record.state = server_state::invite_accepted;
        arm_server_timer(record, false, timers::timeout, &transaction::server_end);  // Timer L
      } else {
        store_and_send(record, *response);
        record.state = server_state::invite_completed;
        if (detail::is_udp(record.request)) {
          record.interval = timers::first_retransmit;
          arm_server_timer(record, true, record.interval, &transaction::server_retransmit);  // Timer G
        }
        arm_server_timer(record, false, timers::timeout, &transaction::server_timeout);  // Timer H
      }
      return;
    case server_state::invite_accepted:
      transport_->do_send(std::move(response));  // the user's own 2xx retransmissions
      return;
    case server_state::trying:
    case server_state::proceeding:
      store_and_send(record, *response);
      if (kind == '1') {
        record.state = server_state::proceeding;
        return;
      }
      record.state = server_state::completed;
      record.timeout.cancel_all();
      if (detail::is_udp(record.request)) {
        arm_server_timer(record, false, timers::timeout, &transaction::server_end);  // Timer J
      } else {
        server_terminate(index);
      }
      return;
    case server_state::invite_completed:
    case server_state::invite_confirmed:
    case server_state::completed:
      throw general_exception("sip::transaction: Unexpected call to send_server_response");
  }
}

void transaction::server_retransmit(u32 id) {
  const i32 index = server_index(id);
  if (index < 0) return;
  server_record& record = *servers_[index];
  send(record.last_response);
  record.interval = record.interval * 2 < timers::t2 ? record.interval * 2 : timers::t2;
  arm_server_timer(record, true, record.interval, &transaction::server_retransmit);
}

void transaction::server_timeout(u32 id) {
  const i32 index = server_index(id);
  if (index < 0) return;
  post_error(servers_[index]->error, timeout_error_);
  server_terminate(index);
}

void transaction::server_end(u32 id) {
  const i32 index = server_index(id);
  if (index >= 0) server_terminate(index);
}

void transaction::server_terminate(i32 index) {
  server_record& record = *servers_[index];
  debug("orv::network::sip::transaction::StransTerminate", record.request, record.id);
  server_branches_.remove(&record);
  servers_.erase(index, 1);
}

void transaction::terminate_server_transaction(u32 id) {
  const i32 index = server_index(id);
  if (index >= 0) server_terminate(index);
}

}  // namespace orv::network::sip::layer

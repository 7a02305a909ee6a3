// orv_net_sip_layer_transaction_detail.h: the records of the transaction
// layer, shared by its three source files (core, client side, server side).
// Not for users of the layer.
#pragma once

#include "orv_net_sip_layer_transaction.h"
#include "orv_sip_tree.h"

namespace orv::network::sip::layer {

// The one error a record may report: a copy of the error callback and the
// id, posted at most once (posting takes it out of its record).
struct transaction::error_message final : orv::message {
  error_callback target;
  u32 id = 0;
  shared_ptr<const error_stack> error;

  error_message(error_callback callback, u32 transaction_id)
      : orv::message(ORV_HERE), target(std::move(callback)), id(transaction_id) {}
  void handle() override {
    if (target) target(id, error);
  }
};

// Client states (RFC 3261 figures 5 and 6, with RFC 6026's Accepted).
enum class client_state : u8 {
  invite_calling,     // CtransInviteCalling
  invite_proceeding,  // CtransInviteProceeding
  invite_accepted,    // CtransInviteAccepted
  invite_completed,   // CtransInviteCompleted
  trying,             // CtransTrying
  proceeding,         // CtransProceeding
  completed,          // CtransCompleted
};

struct transaction::client_record {
  client_state state = client_state::trying;
  u32 id = 0;
  xml::tree request;  // as last sent
  xml::tree ack;      // the ACK of a non-2xx final response, once sent
  message_callback on_response;
  auto_ptr<error_message> error;
  u32 interval = 0;
  notifier retransmit;
  notifier timeout;
  host_transports_entry* targets = nullptr;
  bool waiting_for_targets = false;
  // The matching keys of the request: top Via branch and CSeq method.
  string branch;
  stable_string cseq_method;

  explicit client_record(const shared_ptr<orv::message::dispatcher>& dispatcher)
      : retransmit(dispatcher), timeout(dispatcher) {}
};

// Server states (RFC 3261 figures 7 and 8, with an Accepted state for 2xx).
enum class server_state : u8 {
  invite_proceeding,  // StransInviteProceeding
  invite_accepted,    // StransInviteAccepted
  invite_completed,   // StransInviteCompleted
  invite_confirmed,   // StransInviteConfirmed
  trying,             // StransTrying
  proceeding,         // StransProceeding
  completed,          // StransCompleted
};

struct transaction::server_record {
  server_state state = server_state::trying;
  u32 id = 0;
  xml::tree request;        // as received, with the channel's attributes
  xml::tree last_response;  // empty (no name) until one is stored
  auto_ptr<error_message> error;
  u32 interval = 0;
  notifier retransmit;
  notifier timeout;
  string branch;  // the request's top Via branch

  explicit server_record(const shared_ptr<orv::message::dispatcher>& dispatcher)
      : retransmit(dispatcher), timeout(dispatcher) {}
};

namespace detail {

// The first Via of a message, or null.
const xml::tree* top_via(const xml::tree& message) noexcept;
// The "branch" parameter of the first Via ("" when missing).
const stable_string& top_branch(const xml::tree& message) noexcept;
// The class of a response: its code's first character.
inline char response_class(const xml::tree& response) noexcept {
  const stable_string& code = response.attributes.get(interned_names::get().code);
  return code.empty() ? '\0' : string_const_ref(code)[0];
}
inline bool is_udp(const xml::tree& message) noexcept {
  return string_const_ref(message.attributes.get(interned_names::get().transport)) == string_const_ref("udp");
}
inline const stable_string& method_of(const xml::tree& request) noexcept {
  return request.attributes.get(interned_names::get().method);
}


// The index of the record with `id`, or -1. Records are appended with rising
// ids and removed without reordering, so the array is sorted by id and a
// binary search finds the record; only after the id counter wrapped can it
// miss, and a walk then looks at every record.
template <class Record>
i32 index_by_id(const array<auto_ptr<Record>>& records, u32 id) noexcept {
  i32 low = 0;
  i32 high = records.size();
  while (low < high) {
    const i32 middle = low + (high - low) / 2;
    if (records[middle]->id < id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < records.size() && records[low]->id == id) return low;
  for (i32 i = 0; i < records.size(); ++i) {
    if (records[i]->id == id) return i;
  }
  return -1;
}

}  // namespace detail
}  // namespace orv::network::sip::layer

// orv_net_sip_layer_abstract_transport.h: what the SIP transaction layer
// needs of the transport beneath it. The transport sends SIP message trees
// to the destination their root attributes name ("transport", "host",
// "port", "dns-srv-name") and hands received messages, channel failures and
// channel address reports upward through the five callbacks below, which
// the transaction layer replaces when it is built on the transport.
// Owns: its channels (in implementations); the callbacks' targets are not
//   owned.
// Thread: loop-bound: everything on the thread of dispatcher().
// Errors: do_send() may throw (the transaction layer ends the transaction
//   whose first send threw); later failures arrive through the error
//   callback.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_error.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_xml_tree.h"

namespace orv::network::sip::layer {

class abstract_transport : noncopyable {
 public:
  // The address report of a channel; the transaction layer passes it to its
  // user unread.
  class channel_addresses_info {
   public:
    virtual ~channel_addresses_info() = default;
  };

  // A channel failed: the addresses it served, its transport name and why.
  struct error_info {
    struct address_entry {
      string host;
      string port;
      string host_name;
    };
    array<address_entry> addresses;
    string transport;
    error_stack error;

    // Whether the failure concerns the channel of `transport_name` to `host`
    // and `port`: the same transport name and an entry with that host and
    // port (bytes compared).
    [[nodiscard]] bool concerns(string_const_ref transport_name, string_const_ref host,
                                string_const_ref port) const noexcept;
  };

  using message_callback = callback<void(auto_ptr<xml::tree>)>;
  using error_callback = callback<void(auto_ptr<error_info>)>;
  using pre_send_callback = callback<void(xml::tree&)>;
  using addresses_callback = callback<void(auto_ptr<channel_addresses_info>)>;

  virtual ~abstract_transport() = default;

  // Where the transport posts (null: the process message loop); the
  // transaction layer posts its messages and timers there too.
  virtual const shared_ptr<orv::message::dispatcher>& dispatcher() const = 0;
  // Sends the message to the destination its attributes name.
  virtual void do_send(auto_ptr<xml::tree>&& message) = 0;

  // Anything a layer above hands down to be passed on through the
  // transport; a transport that wraps another may take or replace it.
  class forwarded {
   public:
    virtual ~forwarded() = default;
  };
  // Gives the object back unchanged; the hook for transports layered on
  // others.
  virtual auto_ptr<forwarded> forward(auto_ptr<forwarded> object) { return object; }

  message_callback response_received;
  message_callback request_received;
  error_callback error;
  pre_send_callback message_pre_send;
  addresses_callback channel_addresses;
};

}  // namespace orv::network::sip::layer

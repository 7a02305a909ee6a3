// orv_certificate_async_operation.h: the owner's verdict on a TLS server's
// certificates, given at once or later, from any thread, and delivered back
// to the TLS socket on the socket's own dispatcher thread.
//
// The TLS socket keeps the shared `info` in its `certificate_verdict_holder`
// (which sets the info's owner slot) and hands the owner a
// `certificate_async_operation` (a second reference). The owner calls
// complete() once; that records the verdict and posts a completion message
// through the info's multi-thread context. When the message runs:
//  - the holder let go first (socket closed): nothing happens;
//  - otherwise the holder is emptied and the completion callback (the
//    socket's resumption) runs with a reference to the info.
// An operation destroyed without an answer completes as rejected, and a
// socket without a certificate callback is rejected too (fail closed),
// unless it was explicitly built insecure (tests): a handshake never
// continues without a verdict. The verdict never arrives inside the call
// that asked for it.
//
// Owns: the operation and the holder one shared reference each; the info
//   its chain, callback, dispatcher context and client certificate.
// Thread: the holder, the completion message and the callback run on the
//   socket's dispatcher thread; complete() and a handle's destruction may
//   run on any thread (they write the verdict, then post).
// Errors: posting fails only as the dispatcher fails (the message is then
//   destroyed and the socket keeps waiting until it lets go).
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_callback.h"
#include "orv_message.h"
#include "orv_net_address.h"
#include "orv_optional.h"
#include "orv_pem.h"
#include "orv_private_certificate.h"
#include "orv_types.h"

namespace orv::network {

class certificate_verdict_holder;

class certificate_async_operation {
 public:
  struct info {
    optional<address> remote_address;
    shared_ptr<array<array<unsigned char>>> certificate_chain;  // DER, leaf first
    shared_ptr<message::dispatcher::multi_thread_context> dispatcher;
    callback<void(shared_ptr<info>)> completion_callback;
    bool client_certificate_requested = false;
    shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate;
    bool accepted = false;
    certificate_verdict_holder* owner_slot = nullptr;  // dispatcher thread only
    array<array_const_ref<u8>> certificate_views;
  };

  certificate_async_operation() noexcept = default;
  explicit certificate_async_operation(shared_ptr<info> held) noexcept : info_(std::move(held)) {}
  certificate_async_operation(certificate_async_operation&& other) noexcept : info_(std::move(other.info_)) {}
  certificate_async_operation& operator=(certificate_async_operation&& other) noexcept;
  certificate_async_operation(const certificate_async_operation&) = delete;
  certificate_async_operation& operator=(const certificate_async_operation&) = delete;
  // Rejects when still undecided.
  ~certificate_async_operation();

  // Records the verdict and posts its delivery; the handle is empty
  // afterwards. Nothing when already empty.
  void complete(bool accepted, shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate = {});

  bool is_pending() const noexcept { return static_cast<bool>(info_); }
  // The record; only while pending.
  const info& details() const noexcept { return *info_; }

 private:
  shared_ptr<info> info_;
};

// The TLS socket's side: keeps the waiting info; letting go (reset or
// destruction) clears the owner slot, so a later verdict does nothing.
class certificate_verdict_holder : noncopyable {
 public:
  enum class without_callback { reject, accept_insecure };

  certificate_verdict_holder() = default;
  ~certificate_verdict_holder() { reset(); }

  // Asks for a verdict on `made` (its dispatcher empty: the process message
  // loop's): keeps it and invokes `ask` with an operation. Without `ask` the
  // verdict is posted at once: rejected, or accepted for a socket built
  // insecure.
  void request(shared_ptr<certificate_async_operation::info> made,
               const callback<void(certificate_async_operation)>& ask,
               without_callback fallback = without_callback::reject);
  void reset() noexcept;
  bool is_waiting() const noexcept { return static_cast<bool>(held_); }

 private:
  friend class certificate_async_operation;
  shared_ptr<certificate_async_operation::info> held_;
};

// For the socket's resumption: the client certificate to present, made
// from the owner's PEM data when the chain was accepted, the server asked
// for a certificate and the data holds a usable certificate with its key;
// empty otherwise (the handshake then goes on without one).
shared_ptr<protocol::tls::private_certificate> client_certificate_for(const certificate_async_operation::info& decided);

}  // namespace orv::network

// orv_certificate_async_operation.cpp: see orv_certificate_async_operation.h.
#include "orv_certificate_async_operation.h"

#include "orv_message_loop.h"

namespace orv::network {

namespace {

class completion_message final : public message {
 public:
  explicit completion_message(shared_ptr<certificate_async_operation::info> decided)
      : message(ORV_HERE), decided_(std::move(decided)) {}

  void handle() override {
    certificate_verdict_holder* holder = decided_->owner_slot;
    if (holder == nullptr) return;  // the socket let go first
    holder->reset();
    const callback<void(shared_ptr<certificate_async_operation::info>)> resume = decided_->completion_callback;
    if (resume) resume(decided_);
  }

 private:
  shared_ptr<certificate_async_operation::info> decided_;
};

}  // namespace

certificate_async_operation& certificate_async_operation::operator=(certificate_async_operation&& other) noexcept {
  if (this != &other) {
    if (info_) complete(false);
    info_ = std::move(other.info_);
  }
  return *this;
}

certificate_async_operation::~certificate_async_operation() {
  if (info_) complete(false);
}

void certificate_async_operation::complete(bool accepted,
                                           shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate) {
  if (!info_) return;
  info_->accepted = accepted;
  info_->client_certificate = std::move(client_certificate);
  shared_ptr<info> decided = std::move(info_);
  info_ = nullptr;
  const shared_ptr<message::dispatcher::multi_thread_context> target = decided->dispatcher;
  target->post(make_auto<completion_message>(std::move(decided)));
}

void certificate_verdict_holder::request(shared_ptr<certificate_async_operation::info> made,
                                         const callback<void(certificate_async_operation)>& ask,
                                         without_callback fallback) {
  reset();
  if (!made->dispatcher) made->dispatcher = message_loop::multi_thread_context();
  made->owner_slot = this;
  held_ = made;
  certificate_async_operation operation(std::move(made));
  if (ask) {
    ask(std::move(operation));
    return;
  }
  operation.complete(fallback == without_callback::accept_insecure);
}

void certificate_verdict_holder::reset() noexcept {
  if (!held_) return;
  held_->owner_slot = nullptr;
  held_ = nullptr;
}

shared_ptr<protocol::tls::private_certificate> client_certificate_for(const certificate_async_operation::info& decided) {
  if (!decided.accepted || !decided.client_certificate_requested || !decided.client_certificate) return {};
  shared_ptr<protocol::tls::private_certificate> made =
      make_shared<protocol::tls::private_certificate>(decided.client_certificate.get());
  if (!made->is_valid()) return {};
  return made;
}

}  // namespace orv::network

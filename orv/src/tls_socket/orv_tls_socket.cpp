#include "orv_tls_socket.h"

#include <algorithm>

#include "orv_net_socket_error.h"

namespace orv::network {

namespace tls = protocol::tls;
using engine_state = tls::client::engine::state_code;

tls_socket::tls_socket(auto_ptr<socket>&& wrapped, settings chosen)
    : wrapped_(std::move(wrapped)),
      settings_(std::move(chosen)),
      engine_(tls::client::mode::stream, wrapped_->dispatcher()),
      state_notifier_(wrapped_->dispatcher()),
      read_notifier_(wrapped_->dispatcher()),
      write_notifier_(wrapped_->dispatcher()) {
  engine_.application_input = &plaintext_in_;
  engine_.network_output = &protected_out_;
  plaintext_in_.on_push = [this] { plaintext_arrived(); };
  protected_out_.on_push = [this] { pump_out(); };
}

tls_socket::tls_socket(auto_ptr<socket>&& wrapped, const tls_options& configured,
                       callback<void(certificate_async_operation)> check_certificate, bool start_inactive)
    : tls_socket(std::move(wrapped), settings{make_client_options(configured), std::move(check_certificate),
                                              start_inactive}) {}

tls::client::options tls_socket::make_client_options(const tls_options& configured) {
  tls::client::options made;
  made.min_version = tls::protocol_version{configured.min_version.major, configured.min_version.minor};
  made.max_version = tls::protocol_version{configured.max_version.major, configured.max_version.minor};
  for (const tls_options::entry& e : configured.cipher_suites) {
    tls::cipher_suite suite{};
    if (e.enabled != 0 && tls::cipher_suite_from_name(e.name.ref(), suite)) made.cipher_suites.push_back(suite);
  }
  for (const tls_options::entry& e : configured.elliptic_curves) {
    tls::named_curve curve{};
    if (e.enabled != 0 && tls::named_curve_from_name(e.name.ref(), curve)) made.named_curves.push_back(curve);
  }
  const auto is_ecdhe = [](tls::cipher_suite suite) {
    const tls::key_exchange_algorithm kx = tls::find_cipher_suite(suite, tls::tls_1_2).key_exchange;
    return kx == tls::key_exchange_algorithm::ecdhe_rsa || kx == tls::key_exchange_algorithm::ecdhe_ecdsa;
  };
  if (made.named_curves.empty()) {
    array<tls::cipher_suite> kept;
    for (const tls::cipher_suite suite : made.cipher_suites) {
      if (!is_ecdhe(suite)) kept.push_back(suite);
    }
    made.cipher_suites = std::move(kept);
  }
  if (std::none_of(made.cipher_suites.begin(), made.cipher_suites.end(), is_ecdhe)) made.named_curves.clear();
  made.min_rsa_modulus_bits = configured.min_rsa_modulus_size_in_bits;
  made.min_dh_prime_bits = configured.min_dh_modulus_size_in_bits;
  made.dh_prime_test_rounds = configured.dh_prime_test_rounds;
  return made;
}

tls_options default_tls_options() {
  tls_options made;
  for (const tls::default_cipher_suite& suite : tls::default_cipher_suites()) {
    const u8 enabled = suite.enabled ? 1 : 0;
    made.cipher_suites.push_back({string(tls::cipher_suite_name(suite.suite)), enabled, enabled});
  }
  for (const tls::default_elliptic_curve& curve : tls::default_elliptic_curves()) {
    const u8 enabled = curve.enabled ? 1 : 0;
    made.elliptic_curves.push_back({string(tls::named_curve_name(curve.curve)), enabled, enabled});
  }
  return made;
}

tls_socket::~tls_socket() {
  verdict_.reset();
  state_notifier_.cancel();
  read_notifier_.cancel();
  write_notifier_.cancel();
  engine_.state_notifier.cancel();
}

socket::create_result::type tls_socket::create(callback<void(int)> state_changed, i32 tag) {
  if (tag < 0 || tag_ >= 0) return create_result::precondition_violation;
  const create_result::type made = wrapped_->create([this](int) { wrapped_state_changed(); }, tag);
  if (made != create_result::success) return made;
  tag_ = tag;
  state_ = socket_state_not_connected;  // no notification for this one
  state_changed_ = std::move(state_changed);
  return create_result::success;
}

void tls_socket::set_connect_parameters(const address& local) { wrapped_->set_connect_parameters(local); }

void tls_socket::connect(const address& remote) {
  if (state_ != socket_state_not_connected) {
    return fail(error_value{generic_error::precondition_violation, &generic_error::domain()}, ORV_HERE, "Bad state");
  }
  set_state(socket_state_connecting);
  remote_ = remote;
  // RFC 6066 section 3: the name the server is known by; set_server_name()
  // leaves literals out.
  const string& name = remote.certificate_name.empty() ? remote.host_name : remote.certificate_name;
  if (!name.empty() && settings_.send_server_name) settings_.tls.set_server_name(name.ref());
  wrapped_->connect(remote);
}

void tls_socket::set_state(u32 next) {
  if (next == state_) return;
  state_ = next;
  if (!state_changed_.empty()) {
    state_notifier_.set_pending(make_auto<notify_msg>(state_changed_, tag_, ORV_HERE));
    state_notifier_.post();
  }
}

void tls_socket::fail(error_value failure, const location& where, string_const_ref note) {
  if (state_ == socket_state_error) return;
  string remote("Remote Address: ");
  (remote_.has_value() ? remote_.value() : address{}).format(remote);
  errors_.add(*failure.domain, failure.code, where, remote.ref());
  if (!note.empty()) errors_.add(*failure.domain, failure.code, where, note);
  set_state(socket_state_error);
}

// The wrapped socket finished or failed, or the engine ended in Error: a
// clean end once the TLS session was up (or never started), else a failed
// connection while the handshake ran and a failed component afterwards.
void tls_socket::transport_ended() {
  if (state_ == socket_state_error || state_ == socket_state_disconnected) return;
  const engine_state tls_state = engine_.state();
  const bool clean = wrapped_->state() != socket_state_error &&
                     (tls_state == engine_state::inactive || tls_state == engine_state::connected ||
                      tls_state == engine_state::disconnecting || tls_state == engine_state::disconnected);
  if ((state_ == socket_state_connected || state_ == socket_state_disconnecting) && clean) {
    set_state(socket_state_disconnected);
  } else if (state_ == socket_state_connecting) {
    fail(socket_error::make(socket_error::cannot_connect), ORV_HERE, {});
  } else {
    fail(error_value{generic_error::subcomponent_failure, &generic_error::domain()}, ORV_HERE, {});
  }
}

void tls_socket::wrapped_state_changed() {
  const u32 inner = wrapped_->state();
  if (inner == socket_state_connected && engine_.state() == engine_state::not_started) {
    engine_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { engine_state_changed(); }));
    if (settings_.start_inactive) {
      engine_.start_inactive();
    } else {
      engine_.start(settings_.tls);
    }
    pump_in();
    engine_state_changed();
  } else if (inner == socket_state_error || inner == socket_state_disconnected) {
    if (inner == socket_state_disconnected) pump_in();
    transport_ended();
  }
}

void tls_socket::start_tls() {
  if (state_ != socket_state_connected || engine_.state() != engine_state::inactive) {
    return fail(error_value{generic_error::precondition_violation, &generic_error::domain()}, ORV_HERE, "Bad state");
  }
  // Connecting again until the handshake ends: writes wait, and nothing
  // more passes in the clear.
  set_state(socket_state_connecting);
  engine_.start(settings_.tls);
  engine_state_changed();
}

void tls_socket::engine_state_changed() {
  engine_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { engine_state_changed(); }));
  switch (engine_.state()) {
    case engine_state::inactive:
    case engine_state::connected:
      set_state(socket_state_connected);
      break;
    case engine_state::received_server_hello_done: {
      if (verdict_.is_waiting()) break;
      auto made = make_shared<certificate_async_operation::info>();
      if (remote_.has_value()) made->remote_address = remote_.value();
      made->certificate_chain = make_shared<array<array<unsigned char>>>();
      if (const array<array<u8>>* chain = engine_.server_certificates()) *made->certificate_chain = *chain;
      made->client_certificate_requested = engine_.certificate_request() != nullptr;
      made->completion_callback = [this](shared_ptr<certificate_async_operation::info> decided) {
        certificate_decided(std::move(decided));
      };
      verdict_.request(std::move(made), settings_.check_certificate);
      break;
    }
    case engine_state::disconnected:
      // Closed before the handshake ended: the connection failed.
      if (state_ == socket_state_connecting) {
        transport_ended();
      } else if (state_ != socket_state_error) {
        set_state(socket_state_disconnected);
      }
      shutdown_wrapped_if_done();
      break;
    case engine_state::error:
      transport_ended();
      shutdown_wrapped_if_done();
      break;
    default:
      break;
  }
  if (readable() && read_notifier_.has_pending()) read_notifier_.post();
  if (wrapped_->state() == socket_state_connected) arm_read();
}

void tls_socket::certificate_decided(shared_ptr<certificate_async_operation::info> decided) {
  if (engine_.state() != engine_state::received_server_hello_done) return;
  if (!decided->accepted) {
    engine_.send_alert(tls::alert{tls::alert::fatal, tls::alert_description::bad_certificate}, ORV_HERE,
                       "The server certificate was rejected.");
    // Reported as such, so that a connect by name may try the next address.
    fail(socket_error::make(socket_error::bad_server_certificate), ORV_HERE, {});
    return;
  }
  // A usable certificate from the verdict, when the server asked for one;
  // without it the engine sends an empty Certificate message.
  if (shared_ptr<tls::private_certificate> mine = client_certificate_for(*decided)) {
    engine_.set_client_certificate(std::move(mine));
  }
  engine_.continue_handshake();
}

void tls_socket::pump_in() {
  read_armed_ = false;
  // One pass takes at most read_limit bytes, so one busy connection cannot
  // hold the loop. A wrapped socket that has ended holds nothing more, and
  // reading it then would fail it with a misleading precondition violation.
  const bool ended_now = wrapped_->state() == socket_state_disconnected || wrapped_->state() == socket_state_error;
  u8 buffer[read_limit];
  for (i32 total = 0; !ended_now && total < read_limit;) {
    const i32 got = wrapped_->read(array_ref<u8>(buffer, read_limit - total));
    if (got <= 0) break;
    array<u8> chunk;
    chunk.append(array_const_ref<u8>(buffer, got));
    engine_.network_input.push(std::move(chunk));
    total += got;
  }
  if (!wrapped_ended_ && ended_now) {
    wrapped_ended_ = true;
    engine_.network_input.ended = true;
  }
  engine_.network_input.notify();
  arm_read();
}

// Asks the wrapped socket for more only while the owner keeps up: in the
// clear or once connected, read_limit bytes of plaintext waiting for the
// owner stop reading until read() takes them (the handshake always reads).
void tls_socket::arm_read() {
  if (read_armed_ || wrapped_ended_) return;
  const engine_state tls_state = engine_.state();
  if (tls_state == engine_state::inactive || tls_state == engine_state::connected) {
    i32 waiting = -read_offset_;
    for (i32 i = 0; i < plaintext_in_.items.size() && waiting < read_limit; ++i) waiting += plaintext_in_.items[i].size();
    if (waiting >= read_limit) return;
  }
  read_armed_ = true;
  wrapped_->notify_can_read([this](int) { pump_in(); });
}

void tls_socket::pump_out() {
  while (!protected_out_.items.empty()) unsent_.append(protected_out_.items.take().ref());
  if (wrapped_->state() != socket_state_connected) unsent_.clear();
  while (!unsent_.empty()) {
    const i32 taken = wrapped_->write(unsent_.ref());
    if (taken <= 0) {
      wrapped_->notify_can_write([this](int) { pump_out(); });
      return;
    }
    unsent_.erase(0, taken);
  }
  shutdown_wrapped_if_done();
  if (state_ == socket_state_connected && write_notifier_.has_pending()) write_notifier_.post();
}

// After the engine's last bytes (close_notify or a fatal alert) went out.
void tls_socket::shutdown_wrapped_if_done() {
  const engine_state tls_state = engine_.state();
  if (unsent_.empty() && wrapped_->state() == socket_state_connected &&
      (finish_in_clear_ || tls_state == engine_state::disconnected || tls_state == engine_state::error)) {
    wrapped_->finish_write();
  }
}

void tls_socket::plaintext_arrived() {
  if (read_notifier_.has_pending() && readable()) read_notifier_.post();
}

bool tls_socket::readable() const noexcept {
  return !plaintext_in_.items.empty() || plaintext_in_.ended || state_ == socket_state_error ||
         state_ == socket_state_disconnected;
}

void tls_socket::finish_write() {
  if (state_ != socket_state_connected) return;
  if (engine_.state() == engine_state::inactive) {
    // In the clear: the wrapped socket finishes once the bytes still
    // waiting for it have gone.
    finish_in_clear_ = true;
    set_state(socket_state_disconnecting);
    shutdown_wrapped_if_done();
  } else if (engine_.state() == engine_state::connected) {
    set_state(socket_state_disconnecting);
    engine_.close();
  }
}

void tls_socket::notify_can_write(callback<void(int)> ready) {
  if (state_ != socket_state_connected) return;  // dropped, never called
  write_notifier_.set_pending(make_auto<notify_msg>(std::move(ready), tag_, ORV_HERE));
  if (unsent_.empty()) write_notifier_.post();
}

i32 tls_socket::write(array_const_ref<u8> bytes) {
  // Bytes the wrapped socket has not taken yet hold further writes back,
  // so a slow peer bounds what the socket keeps.
  if (state_ != socket_state_connected || bytes.empty() || !unsent_.empty()) return 0;
  const i32 taken = std::min(bytes.size(), write_limit);
  array<u8> copy;
  copy.append(array_const_ref<u8>(bytes.data(), taken));
  engine_.application_output.push(std::move(copy));
  engine_.application_output.notify();
  return taken;
}

void tls_socket::notify_can_read(callback<void(int)> ready) {
  read_notifier_.set_pending(make_auto<notify_msg>(std::move(ready), tag_, ORV_HERE));
  if (readable()) read_notifier_.post();
}

i32 tls_socket::read(array_ref<u8> buffer) {
  // Plaintext reaches the owner only once the handshake has finished (the
  // engine delivers nothing earlier).
  i32 done = 0;
  while (done < buffer.size() && !plaintext_in_.items.empty()) {
    array<u8>& front = plaintext_in_.items.front();
    const i32 n = std::min(buffer.size() - done, front.size() - read_offset_);
    for (i32 i = 0; i < n; ++i) buffer[done + i] = front[read_offset_ + i];
    done += n;
    read_offset_ += n;
    if (read_offset_ == front.size()) {
      plaintext_in_.items.pop();
      read_offset_ = 0;
    }
  }
  if (done > 0 && wrapped_->state() == socket_state_connected) arm_read();
  return done;
}

shared_ptr<message::dispatcher> tls_socket::dispatcher() { return wrapped_->dispatcher(); }

void tls_socket::errors(error_stack& out) {
  out.append(errors_.entries());
  out.append(engine_.errors().entries());
  wrapped_->errors(out);
}

bool tls_socket::get_local_host(address& local) { return wrapped_->get_local_host(local); }

void tls_socket::set_traffic_callback(callback<void(int, int)> traffic) {
  wrapped_->set_traffic_callback(std::move(traffic));
}

}  // namespace orv::network

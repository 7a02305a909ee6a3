#include "orv_tls_server2.h"

#include "orv_ecc.h"
#include "orv_incident.h"
#include "orv_rsa.h"
#include "orv_tls_handshake_codec.h"
#include "orv_tls_handshake_message.h"
#include "orv_tls_prf.h"
#include "orv_tls_wire.h"

namespace orv::protocol::tls {

namespace pkc = public_key_cryptography;
using state_code = server2::state_code;

struct server2::handshake_state {
  options settings;
  u32 next_message_sequence = 0;
  handshake::transcript transcript;
  shared_ptr<private_certificate> certificate;
  peer_public_key client_public_key;
  work<auto_ptr<ephemeral_private_key>> ephemeral_keys;
  work<bool> client_certificate_verify;
  work<final_security_parameters> client_key_exchange;
  hello::client_hello client_hello;
  hello::server_hello server_hello;
  array<array<u8>> client_certificate_chain;
  // The client's signature_algorithms, or the RFC 5246 7.4.1.4.1 default.
  array<signature_and_hash_algorithm> client_signature_algorithms;
  named_curve curve{};
  bool keys_installed = false;
  notifier timer;

  handshake_state(const options& copied, client::mode kind, shared_ptr<message::dispatcher> dispatcher)
      : settings(copied), transcript(kind), timer(std::move(dispatcher)) {
    server_hello.mode = kind;
    client_hello.mode = kind;
  }
};

namespace {

constexpr u8 type_client_hello = 1;
constexpr u8 type_server_hello = 2;
constexpr u8 type_certificate = 11;
constexpr u8 type_server_key_exchange = 12;
constexpr u8 type_certificate_request = 13;
constexpr u8 type_server_hello_done = 14;
constexpr u8 type_certificate_verify = 15;
constexpr u8 type_client_key_exchange = 16;
constexpr u8 type_finished = 20;
constexpr u8 content_change_cipher_spec = 20;
constexpr u8 content_alert = 21;
constexpr u8 content_application_data = 23;

alert fatal(u8 description) { return alert{alert::fatal, description}; }
constexpr alert no_alert{};

bool in_handshake_or_connected(state_code s) {
  return s >= state_code::waiting_for_client_hello && s <= state_code::connected;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(string_const_ref a, string_const_ref b) {
  if (a.size() != b.size()) return false;
  for (i32 i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool usable(const shared_ptr<private_certificate>& certificate) {
  return certificate && certificate->is_valid();
}

using handshake_message::append_u24;
using handshake_message::content_handshake;
using handshake_message::is_message;
using handshake_message::read_certificate_list;
// The body of a handshake entry of the expected type whose 24-bit length
// fills the entry exactly.
constexpr auto message_body = handshake_message::body_of;

bool is_ecdhe(key_exchange_algorithm kx) {
  return kx == key_exchange_algorithm::ecdhe_rsa || kx == key_exchange_algorithm::ecdhe_ecdsa;
}

bool needs_rsa_certificate(key_exchange_algorithm kx) {
  return kx == key_exchange_algorithm::rsa || kx == key_exchange_algorithm::dhe_rsa ||
         kx == key_exchange_algorithm::ecdhe_rsa;
}

// A ServerKeyExchange message: the parameters and their signature over
// client random, server random and the parameters.
void finish_server_key_exchange(server2::ephemeral_private_key& key, array_const_ref<u8> randoms,
                                array_const_ref<u8> params, const private_certificate& certificate,
                                protocol_version version, array_const_ref<signature_and_hash_algorithm> peer) {
  array<u8> signed_bytes;
  signed_bytes.append(randoms);
  signed_bytes.append(params);
  signature made;
  sign_data(certificate, made, version, peer, signed_bytes.ref());
  array<u8> body;
  body.append(params);
  handshake_codec::write_digitally_signed(made, body);
  key.server_key_exchange.clear();
  key.server_key_exchange.push_back(type_server_key_exchange);
  append_u24(key.server_key_exchange, static_cast<u32>(body.size()));
  key.server_key_exchange.append(body.ref());
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and states

server2::server2(client::mode kind, shared_ptr<message::dispatcher> dispatcher)
    : state_notifier(dispatcher),
      kind_(kind),
      dispatcher_(dispatcher),
      transport_(record::role::server, kind, dispatcher),
      record_(record::role::server, kind, dispatcher) {
  application_output.on_push = [this] { application_data_written(); };
  network_input.on_push = [this] { network_data_received(); };
  incoming_flights_.on_push = [this] { process_incoming_flights(); };
  transport_.received_flights_sink = &incoming_flights_;
  transport_.records_sink = &record_.records_to_send;
  incoming_records_.on_push = [this] { records_received(); };
  record_.received_records_sink = &incoming_records_;
  record_output_.on_push = [this] { record_output_ready(); };
  record_.data_sink = &record_output_;
}

server2::~server2() {
  handshake_.reset();
  record_.state_notifier.cancel();
}

string_const_ref server2::state_name(u32 value) noexcept {
  static constexpr const char* names[] = {"Not Started",
                                          "Inactive",
                                          "Waiting for Client Hello",
                                          "Waiting for Client Finished",
                                          "Received Client Finished",
                                          "Connected",
                                          "Disconnected",
                                          "Error"};
  return value < 8 ? string_const_ref(names[value]) : string_const_ref("!!!");
}

void server2::start(const options& settings) {
  if (state_ != state_code::not_started && state_ != state_code::inactive) return;
  const auto refuse = [&](const char* note) {
    set_state_error(error_value{generic_error::precondition_violation, &generic_error::domain()}, ORV_HERE, note);
  };
  if (settings.max_version < settings.min_version ||
      (kind_ == client::mode::datagram && settings.min_version < tls_1_1)) {
    return refuse("Bad version range");
  }
  if (settings.cipher_suites.empty()) return refuse("No cipher suites specified");
  bool ecdhe = false;
  for (const cipher_suite suite : settings.cipher_suites) {
    const cipher_suite_parameters found = find_cipher_suite(suite, settings.min_version);
    if (kind_ == client::mode::datagram && found.cipher == cipher_algorithm::rc4_128) {
      return refuse("Forbidden cipher suite(s) specified");
    }
    ecdhe = ecdhe || is_ecdhe(found.key_exchange);
  }
  if (ecdhe && settings.curves.empty()) return refuse("No elliptic curves specified");
  bool any_usable = false;
  string unusable_hosts;
  for (i32 i = settings.certificates.size() - 1; i >= 0; --i) {
    const certificate_entry& entry = settings.certificates[i];
    any_usable = any_usable || usable(entry.certificate);
    if (usable(entry.certificate)) continue;
    if (!unusable_hosts.empty()) unusable_hosts.append("\n");
    unusable_hosts.append(entry.host_name.ref());
  }
  if (!any_usable) return refuse("Bad certificate");
  if (!unusable_hosts.empty()) {
    if (auto log = incident::warning(ORV_HERE)) {
      log.append_message(
          "orv::protocol::tls::server2::start\nThe supplied certificate for the following host(s) is unusable.");
      log.set_string_attribute("Hosts", unusable_hosts);
    }
  }

  hello_random server_random;
  make_random(server_random);
  for (i32 i = 0; i < 32; ++i) parameters_.server_random[i] = server_random.bytes[i];
  handshake_ = make_auto<handshake_state>(settings, kind_, dispatcher_);
  handshake_->server_hello.random = server_random;
  set_state(state_code::waiting_for_client_hello);
}

void server2::set_state(state_code next) {
  if (next == state_) return;
  if ((state_ == state_code::waiting_for_client_hello || state_ == state_code::waiting_for_client_finished) &&
      handshake_) {
    handshake_->timer.cancel_all();
  }
  state_ = next;
  state_notifier.post();
  switch (next) {
    case state_code::waiting_for_client_hello:
      handshake_->timer.post_after(make_fun_message(ORV_HERE, [this] { handshake_timed_out(); }),
                                   handshake_->settings.max_client_response_time);
      transport_.start();
      record_.start(handshake_->settings.min_version, handshake_->settings.max_version);
      record_layer_state_changed();
      break;
    case state_code::waiting_for_client_finished:
      handshake_->timer.post_after(make_fun_message(ORV_HERE, [this] { handshake_timed_out(); }),
                                   handshake_->settings.max_client_response_time);
      break;
    case state_code::connected:
      handshake_.reset();
      if (application_input != nullptr &&
          ((!application_input->items.empty() && !application_input->items.front().empty()) ||
           application_input->ended)) {
        check_disconnected();
        application_input->notify();
      }
      break;
    case state_code::disconnected:
    case state_code::error:
      stop_works();
      break;
    default:
      break;
  }
}

void server2::stop_works() {
  if (!handshake_) return;
  handshake_->ephemeral_keys.reset();
  handshake_->client_certificate_verify.reset();
  handshake_->client_key_exchange.reset();
  handshake_->timer.cancel_all();
}

namespace {

// The Debug incident of every failure: the state, where, what, the note.
void report_failure(u32 state, const location& where, const char* kind, string_const_ref what,
                    string_const_ref note) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::protocol::tls::server2::set_state_error");
    log.set_attribute("State", server2::state_name(state));
    log.set_string_attribute("Location", where.to_string());
    log.set_attribute(kind, what);
    log.set_attribute("Note", note);
  }
}

}  // namespace

void server2::set_state_error(const alert& sent, const location& where, string_const_ref note) {
  report_failure(static_cast<u32>(state_), where, "Alert", alert_description_text(sent.description), note);
  if (state_ == state_code::error) return;
  errors_.add(alert_description::domain(), sent.description, where, note);
  if (in_handshake_or_connected(state_)) send_alert(sent);
  set_state(state_code::error);
}

void server2::set_state_error(error_value failure, const location& where, string_const_ref note) {
  string code;
  format_error_code(*failure.domain, code, failure.code);
  report_failure(static_cast<u32>(state_), where, "Code", code.ref(), note);
  if (state_ == state_code::error) return;
  errors_.add(*failure.domain, failure.code, where, note);
  set_state(state_code::error);
}

void server2::send_alert(const alert& sent) {
  if (record_.records_to_send.ended) return;
  plaintext_record record;
  record.epoch = record_.write_epoch();
  record.content_type = content_alert;
  write_alert(sent, record.fragment);
  record_.records_to_send.push(std::move(record));
}

void server2::flush() {
  if (!transport_.flights_to_send.items.empty()) transport_.flights_to_send.notify();
  if (!record_.records_to_send.items.empty()) record_.records_to_send.notify();
}

void server2::finish_handshake() {
  if (state_ != state_code::received_client_finished) return;
  handshake::flight out;
  client::flight_record change;
  change.content_type = content_change_cipher_spec;
  change.epoch = record_.write_epoch();
  change.fragment.push_back(1);
  out.push_back(std::move(change));
  u8 verify_data[12];
  compute_server_finished(handshake_->transcript, parameters_, verify_data);
  add_message(out, type_finished, verify_data, record_.write_epoch() + 1);
  transport_.flights_to_send.push(std::move(out));
  transport_.flights_to_send.notify();
  set_state(state_code::connected);
  flush();
}

void server2::abort_handshake(const alert& sent, const location& where, string_const_ref note) {
  if (record_.state() != record::layer_state::active ||
      (state_ != state_code::received_client_finished && state_ != state_code::connected)) {
    return;
  }
  set_state_error(sent, where, note);
  flush();
}

const array<array<u8>>* server2::client_certificate_chain() const noexcept {
  return handshake_ && !handshake_->client_certificate_chain.empty() ? &handshake_->client_certificate_chain
                                                                     : nullptr;
}

const hello::server_hello* server2::negotiated_parameters() const noexcept {
  return handshake_ ? &handshake_->server_hello : nullptr;
}

const named_curve* server2::negotiated_curve() const noexcept {
  return handshake_ && is_ecdhe(parameters_.suite.key_exchange) ? &handshake_->curve : nullptr;
}

void server2::handshake_timed_out() {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::protocol::tls::server2::handshake_timed_out\nThe client took too long to respond.");
    log.set_int_attribute("Max Time to Wait for Client Response",
                          static_cast<i32>(handshake_->settings.max_client_response_time));
  }
  send_alert(alert{alert::warning, alert_description::user_canceled});
  send_alert(alert{alert::warning, alert_description::close_notify});
  set_state_error(alert_error(alert_description::user_canceled), ORV_HERE, "The client took too long to respond.");
  flush();
}

// ---------------------------------------------------------------------------
// Data paths

bool server2::waiting_for_keys() const noexcept {
  return kind_ == client::mode::datagram && handshake_ && handshake_->client_key_exchange &&
         !handshake_->keys_installed;
}

void server2::release_held_datagrams() {
  while (!held_datagrams_.empty() && !waiting_for_keys() && in_handshake_or_connected(state_)) {
    array<u8> datagram = std::move(held_datagrams_[0]);
    held_datagrams_.erase(0, 1);
    // Record by record (13-byte DTLS header, 16-bit length at 11), so that
    // the holding can start right behind a ChangeCipherSpec.
    i32 at = 0;
    while (at < datagram.size()) {
      i32 length = datagram.size() - at;
      if (length >= 13) {
        const i32 record = 13 + (datagram[at + 11] << 8 | datagram[at + 12]);
        if (record < length) length = record;
      }
      array<u8> piece;
      piece.append(datagram.ref().sub(at, length));
      at += length;
      record_.received_data.push(std::move(piece));
      record_.received_data.notify();
      if (!in_handshake_or_connected(state_)) return;
      if (waiting_for_keys() && at < datagram.size()) {
        array<u8> rest;
        rest.append(datagram.ref().sub(at));
        held_datagrams_.insert(0, std::move(rest));
        return;
      }
    }
  }
}

void server2::network_data_received() {
  if (!in_handshake_or_connected(state_)) return;
  if (kind_ == client::mode::datagram) {
    while (!network_input.items.empty()) {
      array<u8> datagram = network_input.items.take();
      if (held_datagrams_.size() < max_held_datagrams) held_datagrams_.push_back(std::move(datagram));
    }
    release_held_datagrams();
    if (network_input.ended && held_datagrams_.empty() && in_handshake_or_connected(state_)) {
      record_.received_data.ended = true;
      record_.received_data.notify();
    }
    return;
  }
  bool added = false;
  while (!network_input.items.empty()) {
    record_.received_data.push(network_input.items.take());
    added = true;
  }
  record_.received_data.ended = network_input.ended;
  if (added || network_input.ended) record_.received_data.notify();
}

void server2::application_data_written() {
  if (state_ != state_code::connected) return;
  bool added = false;
  while (!application_output.items.empty()) {
    const array<u8> buffer = application_output.items.take();
    for (i32 offset = 0; offset < buffer.size(); offset += max_plaintext_fragment) {
      plaintext_record record;
      record.epoch = record_.write_epoch();
      record.content_type = content_application_data;
      const i32 size = buffer.size() - offset < max_plaintext_fragment ? buffer.size() - offset : max_plaintext_fragment;
      record.fragment.append(buffer.ref().sub(offset, size));
      record_.records_to_send.push(std::move(record));
      added = true;
    }
  }
  if (application_output.ended && !record_.records_to_send.ended) {
    send_alert(alert{alert::warning, alert_description::close_notify});
    record_.records_to_send.ended = true;
    added = true;
  }
  if (added) record_.records_to_send.notify();
}

void server2::record_output_ready() {
  if (network_output == nullptr) return;
  bool added = false;
  while (!record_output_.items.empty()) {
    network_output->push(record_output_.items.take());
    added = true;
  }
  network_output->ended = record_output_.ended;
  if (added || network_output->ended) {
    check_disconnected();
    network_output->notify();
  }
}

void server2::records_received() {
  if (!in_handshake_or_connected(state_)) return;
  const bool datagram = kind_ == client::mode::datagram;
  pipe<array<u8>> discarded;
  pipe<array<u8>>& input = application_input != nullptr ? *application_input : discarded;
  const auto fill_mark = [&] { return input.items.empty() ? 0 : input.items.back().size(); };
  const i32 input_before = fill_mark();
  const i32 input_count_before = input.items.size();
  const i32 records_before = transport_.received_records.items.size();
  bool data_after_close = false;
  while (!incoming_records_.items.empty()) {
    if (!received_alert_.is_none()) {
      data_after_close = true;
      break;
    }
    plaintext_record record = incoming_records_.items.take();
    switch (record.content_type) {
      case content_change_cipher_spec:
      case content_handshake:
        transport_.received_records.push(std::move(record));
        break;
      case content_alert: {
        alert received;
        if (!read_alert(record.fragment.ref(), received)) {
          if (!datagram) received_alert_ = fatal(alert_description::internal_error);
          break;
        }
        if (received.level == alert::warning && received.description != alert_description::close_notify) break;
        received_alert_ = received;
        break;
      }
      case content_application_data:
        // Data before the handshake has finished comes from a client that
        // ignores the protocol: a stream connection ends, a datagram is
        // dropped as if it never came.
        if (state_ != state_code::connected) {
          if (!datagram) {
            set_state_error(fatal(alert_description::unexpected_message), ORV_HERE,
                            "Application data before the handshake completed.");
            flush();
            return;
          }
          break;
        }
        if (datagram || input.items.empty()) {
          input.push(std::move(record.fragment));
        } else {
          input.items.back().append(record.fragment.ref());
        }
        transport_.flight_acknowledged();
        break;
      default:
        break;
    }
  }
  const bool close_notify = received_alert_ == alert{alert::warning, alert_description::close_notify};
  if (!received_alert_.is_none() && !close_notify) {
    set_state_error(alert_error(received_alert_.description), ORV_HERE, {});
  } else if (close_notify && (data_after_close || (close_notify_received_ && !incoming_records_.items.empty()))) {
    set_state_error(fatal(alert_description::unexpected_message), ORV_HERE,
                    "Unexpected incoming data after close notify alert.");
  } else if (close_notify) {
    close_notify_received_ = true;
    input.ended = incoming_records_.ended;
    transport_.received_records.ended = incoming_records_.ended;
  } else if (incoming_records_.ended) {
    set_state_error(fatal(alert_description::decode_error), ORV_HERE,
                    "Incoming data finished without close notify alert.");
  }
  if (transport_.received_records.items.size() != records_before || transport_.received_records.ended) {
    transport_.received_records.notify();
  }
  if (state_ == state_code::connected &&
      (fill_mark() != input_before || input.items.size() != input_count_before || input.ended)) {
    check_disconnected();
    input.notify();
  }
  flush();
}

void server2::check_disconnected() {
  if (application_input == nullptr || network_output == nullptr || !application_input->ended ||
      !network_output->ended) {
    return;
  }
  if (state_ == state_code::connected) {
    set_state(state_code::disconnected);
  } else if (state_ != state_code::error && state_ != state_code::disconnected) {
    set_state_error(error_value{generic_error::precondition_violation, &generic_error::domain()}, ORV_HERE,
                    "Disconnected condition in unexpected state.");
  }
}

void server2::record_layer_state_changed() {
  record_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { record_layer_state_changed(); }));
  const bool was_empty = record_.records_to_send.items.empty();
  switch (record_.state()) {
    case record::layer_state::stopped:
    case record::layer_state::failed:
      set_state_error(error_value{generic_error::subcomponent_failure, &generic_error::domain()}, ORV_HERE, {});
      break;
    case record::layer_state::active:
      if (state_ != state_code::waiting_for_client_hello) {
        set_state_error(fatal(alert_description::internal_error), ORV_HERE, {});
      }
      break;
  }
  if (was_empty && !record_.records_to_send.items.empty()) record_.records_to_send.notify();
}

// ---------------------------------------------------------------------------
// Handshake

void server2::process_incoming_flights() {
  if (!in_handshake_or_connected(state_)) return;
  while (!incoming_flights_.items.empty() && state_ != state_code::disconnected && state_ != state_code::error) {
    handshake::flight received = incoming_flights_.items.take();
    const i32 last = received.size() - 1;
    if (last >= 0 && state_ == state_code::waiting_for_client_hello && is_message(received, last, type_client_hello)) {
      handshake_client_hello(received);
    } else if (last >= 0 && state_ == state_code::waiting_for_client_finished &&
               received[last].content_type == content_change_cipher_spec) {
      handshake_client_flight(received);
    } else if (last >= 0 && state_ == state_code::waiting_for_client_finished &&
               is_message(received, last, type_finished)) {
      handshake_client_finished(received);
    } else {
      set_state_error(fatal(alert_description::unexpected_message), ORV_HERE, {});
    }
  }
  flush();
}

void server2::handshake_client_hello(handshake::flight& received) {
  handshake_state& hs = *handshake_;
  if (received.size() != 1) return set_state_error(fatal(alert_description::internal_error), ORV_HERE, {});
  array_const_ref<u8> body;
  hello::client_hello& ch = hs.client_hello;
  ch.mode = kind_;
  if (!message_body(received[0], type_client_hello, body) || !hello::read_client_hello(body, ch)) {
    return set_state_error(fatal(alert_description::decode_error), ORV_HERE, {});
  }
  // RFC 5246 appendix E.1: a newer client is answered with our highest.
  const protocol_version version = ch.client_version < hs.settings.max_version ? ch.client_version
                                                                               : hs.settings.max_version;
  if (version < hs.settings.min_version) {
    return set_state_error(fatal(alert_description::protocol_version), ORV_HERE, {});
  }
  bool null_compression = false;
  for (const u8 method : ch.compression_methods) null_compression = null_compression || method == 0;
  if (!null_compression) return set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, {});
  if (!select_certificate(ch)) return set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, {});

  hello::server_hello& sh = hs.server_hello;
  sh.server_version = version;
  record_.set_version(version);
  for (i32 i = 0; i < 32; ++i) parameters_.client_random[i] = ch.random.bytes[i];

  const bool has_ec = hs.certificate->is_ecdsa();
  const bool has_rsa = hs.certificate->is_rsa();
  array<cipher_suite> server_suites;
  for (const cipher_suite suite : hs.settings.cipher_suites) {
    const key_exchange_algorithm kx = find_cipher_suite(suite, version).key_exchange;
    if ((kx == key_exchange_algorithm::ecdhe_ecdsa && !has_ec) || (needs_rsa_certificate(kx) && !has_rsa)) continue;
    server_suites.push_back(suite);
  }
  const array_const_ref<named_curve> client_curves = ch.extensions.elliptic_curves.ref();
  const i32 curve = choose_common<named_curve>(hs.settings.curves.ref(), client_curves);
  array<cipher_suite> client_suites;
  for (const cipher_suite suite : ch.cipher_suites) {
    if (curve == hs.settings.curves.size() && is_ecdhe(find_cipher_suite(suite, version).key_exchange)) continue;
    client_suites.push_back(suite);
  }
  const i32 chosen = choose_common<cipher_suite>(server_suites.ref(), client_suites.ref());
  if (chosen == server_suites.size()) {
    return set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, "No common cipher suite.");
  }
  sh.cipher_suite = server_suites[chosen];
  parameters_.suite = find_cipher_suite(sh.cipher_suite, version);
  const key_exchange_algorithm kx = parameters_.suite.key_exchange;
  if (is_ecdhe(kx)) {
    hs.curve = hs.settings.curves[curve];
    sh.extensions.ec_point_formats.push_back(0);
    sh.extensions.ec_point_formats.push_back(1);
  }
  hs.client_signature_algorithms = ch.extensions.signature_algorithms;
  if (hs.client_signature_algorithms.empty()) {
    using pair = signature_and_hash_algorithm;
    if (needs_rsa_certificate(kx)) hs.client_signature_algorithms.push_back(pair{pair::sha1, pair::rsa});
    if (kx == key_exchange_algorithm::ecdhe_ecdsa) {
      hs.client_signature_algorithms.push_back(pair{pair::sha1, pair::ecdsa});
    }
  }
  const array_const_ref<u16> offered_profiles = ch.extensions.use_srtp.profiles.ref();
  if (!offered_profiles.empty() || !hs.settings.srtp_profiles.empty()) {
    const i32 profile = choose_common<u16>(hs.settings.srtp_profiles.ref(), offered_profiles);
    if (offered_profiles.empty() || profile == hs.settings.srtp_profiles.size()) {
      return set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, "No common SRTP profiles.");
    }
    sh.extensions.use_srtp.profiles.push_back(hs.settings.srtp_profiles[profile]);
  }
  // RFC 5746 section 3.6: a client that offers secure renegotiation gets an
  // empty renegotiation_info (clients refuse servers without it).
  sh.extensions.renegotiation.present = hello::offers_secure_renegotiation(ch);
  hs.transcript.add(received[0]);

  if (kx == key_exchange_algorithm::dhe_rsa || is_ecdhe(kx)) {
    generate_ephemeral_keys();
    return;
  }
  send_server_hello_flight();
  set_state(state_code::waiting_for_client_finished);
}

bool server2::select_certificate(const hello::client_hello& hello) {
  handshake_state& hs = *handshake_;
  const auto find = [&](string_const_ref name) -> shared_ptr<private_certificate> {
    for (const certificate_entry& entry : hs.settings.certificates) {
      if (equal_ignoring_ascii_case(entry.host_name.ref(), name)) return entry.certificate;
    }
    return {};
  };
  shared_ptr<private_certificate> chosen;
  for (const hello::server_name& name : hello.extensions.server_names) {
    if (name.name_type != 0) continue;
    const string_const_ref requested(reinterpret_cast<const char*>(name.name.data()), name.name.size());
    chosen = find(requested);
    if (!chosen) {
      string wildcard("*");
      for (i32 i = 0; i < requested.size(); ++i) {
        if (requested[i] == '.') {
          wildcard.append(requested.sub(i));
          break;
        }
      }
      chosen = find(wildcard.ref());
    }
    break;
  }
  if (!chosen) chosen = find("*");
  if (!chosen) {
    for (const certificate_entry& entry : hs.settings.certificates) {
      if (usable(entry.certificate)) {
        chosen = entry.certificate;
        break;
      }
    }
  }
  if (!usable(chosen)) return false;
  hs.certificate = chosen;
  return true;
}

client::flight_record& server2::add_message(handshake::flight& out, u8 type, array_const_ref<u8> body, u32 epoch) {
  client::flight_record entry;
  entry.message_sequence = handshake_->next_message_sequence++;
  entry.epoch = epoch;
  entry.content_type = content_handshake;
  entry.fragment.push_back(type);
  append_u24(entry.fragment, static_cast<u32>(body.size()));
  entry.fragment.append(body);
  handshake_->transcript.add(entry);
  return out.push_back(std::move(entry));
}

void server2::send_server_hello_flight() {
  handshake_state& hs = *handshake_;
  const u32 epoch = record_.write_epoch();
  handshake::flight out;
  array<u8> body;
  hello::write_server_hello(hs.server_hello, body);
  add_message(out, type_server_hello, body.ref(), epoch);

  body.clear();
  i32 total = 0;
  for (const buffer<u8>& certificate : hs.certificate->chain()) total += 3 + certificate.size();
  append_u24(body, static_cast<u32>(total));
  for (const buffer<u8>& certificate : hs.certificate->chain()) {
    append_u24(body, static_cast<u32>(certificate.size()));
    body.append(certificate.ref());
  }
  add_message(out, type_certificate, body.ref(), epoch);

  if (hs.ephemeral_keys && hs.ephemeral_keys->result().has_value() && *hs.ephemeral_keys->result()) {
    const array<u8>& message = (*hs.ephemeral_keys->result())->server_key_exchange;
    add_message(out, type_server_key_exchange, message.ref().sub(4), epoch);
  }
  if (hs.settings.request_client_certificate) {
    handshake_codec::certificate_request request;
    request.version = hs.server_hello.server_version;
    request.certificate_types.append(requested_certificate_types());
    if (request.version >= tls_1_2) request.signature_algorithms.append(supported_signature_algorithms());
    request.certificate_authorities = hs.settings.certificate_authorities;
    body.clear();
    handshake_codec::write_certificate_request(request, body);
    add_message(out, type_certificate_request, body.ref(), epoch);
  }
  add_message(out, type_server_hello_done, {}, epoch);
  transport_.flights_to_send.push(std::move(out));
}

void server2::handshake_client_flight(handshake::flight& received) {
  i32 index = 0;
  alert failed = handshake_client_certificate(received, index);
  if (failed.is_none()) failed = handshake_client_key_exchange(received, index);
  if (failed.is_none()) failed = handshake_client_certificate_verify(received, index);
  if (failed.is_none() && (index != received.size() - 1 ||
                           received[index].content_type != content_change_cipher_spec)) {
    failed = fatal(alert_description::unexpected_message);
  }
  if (!failed.is_none()) return set_state_error(failed, ORV_HERE, {});
  handshake_state& hs = *handshake_;
  if (hs.client_certificate_verify) {
    hs.client_certificate_verify->set_completion(
        make_fun_message(ORV_HERE, [this] { client_certificate_verified(); }));
  } else {
    hs.client_key_exchange->set_completion(make_fun_message(ORV_HERE, [this] { client_key_exchange_completed(); }));
  }
}

alert server2::handshake_client_certificate(handshake::flight& received, i32& index) {
  handshake_state& hs = *handshake_;
  const bool present = is_message(received, index, type_certificate);
  if (present != hs.settings.request_client_certificate) return fatal(alert_description::unexpected_message);
  if (!present) return no_alert;
  array_const_ref<u8> body;
  array<array<u8>> chain;
  if (!message_body(received[index], type_certificate, body) || !read_certificate_list(body, chain)) {
    return fatal(alert_description::decode_error);
  }
  if (chain.empty()) return fatal(alert_description::bad_certificate);
  peer_public_key key;
  if (!assign_from_certificate(key, chain[0].ref())) return fatal(alert_description::bad_certificate);
  if (key.type == peer_public_key::kind::rsa) {
    pkc::rsa_public_key& rsa = key.rsa;
    i32 first = 0;
    while (first < rsa.modulus.size() && rsa.modulus[first] == 0) ++first;
    u32 bits = 0;
    if (first < rsa.modulus.size()) {
      bits = static_cast<u32>(rsa.modulus.size() - first - 1) * 8;
      for (u8 top = rsa.modulus[first]; top != 0; top = static_cast<u8>(top >> 1)) ++bits;
    }
    if (bits < hs.settings.min_rsa_modulus_bits) return fatal(alert_description::insufficient_security);
  } else if (key.type == peer_public_key::kind::ec) {
    named_curve curve{};
    if (!named_curve_from_curve_id(key.ec.parameters.id, curve)) return fatal(alert_description::bad_certificate);
    bool known = false;
    for (const named_curve ours : hs.settings.curves) known = known || ours == curve;
    if (!known) return fatal(alert_description::bad_certificate);
  } else {
    return fatal(alert_description::internal_error);
  }
  hs.client_public_key = std::move(key);
  hs.client_certificate_chain = std::move(chain);
  hs.transcript.add(received[index]);
  ++index;
  return no_alert;
}

alert server2::handshake_client_key_exchange(handshake::flight& received, i32& index) {
  handshake_state& hs = *handshake_;
  array_const_ref<u8> body;
  if (!is_message(received, index, type_client_key_exchange)) return fatal(alert_description::unexpected_message);
  if (!message_body(received[index], type_client_key_exchange, body)) return fatal(alert_description::decode_error);
  const key_exchange_algorithm kx = parameters_.suite.key_exchange;
  array<u8> value;
  array_const_ref<u8> rest;
  bool read = false;
  if (kx == key_exchange_algorithm::rsa) {
    wire::reader fields(body);
    array_const_ref<u8> block;
    read = fields.read_vector16(1, 65535, block) && fields.at_end();
    if (read) value.append(block);
  } else if (kx == key_exchange_algorithm::dhe_rsa) {
    read = handshake_codec::read_client_dh_public(body, value, rest) && rest.empty() && !value.empty();
  } else if (is_ecdhe(kx)) {
    read = handshake_codec::read_client_ec_public(body, value, rest) && rest.empty() && !value.empty();
  } else {
    return fatal(alert_description::internal_error);
  }
  if (!read) return fatal(alert_description::decode_error);

  security_parameters copied = parameters_;
  if (kx == key_exchange_algorithm::rsa) {
    hs.client_key_exchange = orv::hidden::background_work_launcher<final_security_parameters>::start(
        [kind = kind_, version = hs.server_hello.server_version, copied, value = std::move(value),
         certificate = hs.certificate]() mutable {
          final_security_parameters out;
          out.parameters = copied;
          out.result = server_rsa_key_exchange(kind, version, out.parameters, value.ref(), certificate->rsa_key());
          return out;
        },
        ORV_HERE);
  } else {
    auto_ptr<ephemeral_private_key> key;
    if (hs.ephemeral_keys && hs.ephemeral_keys->completed() && hs.ephemeral_keys->result().has_value()) {
      key = std::move(const_cast<auto_ptr<ephemeral_private_key>&>(*hs.ephemeral_keys->result()));
    }
    hs.client_key_exchange = orv::hidden::background_work_launcher<final_security_parameters>::start(
        [copied, value = std::move(value), key = std::move(key)]() mutable {
          final_security_parameters out;
          out.parameters = copied;
          if (!key) {
            out.result = fatal(alert_description::handshake_failure);
          } else if (key->is_ec) {
            out.result = server_ecdhe_key_exchange(out.parameters, value.ref(), key->ec);
          } else {
            out.result = server_dhe_key_exchange(out.parameters, value.ref(), key->dh);
          }
          return out;
        },
        ORV_HERE);
  }
  hs.transcript.add(received[index]);
  ++index;
  return no_alert;
}

alert server2::handshake_client_certificate_verify(handshake::flight& received, i32& index) {
  handshake_state& hs = *handshake_;
  const bool present = is_message(received, index, type_certificate_verify);
  if (present != hs.settings.request_client_certificate) return fatal(alert_description::unexpected_message);
  if (!present) return no_alert;
  array_const_ref<u8> body;
  signature value;
  value.version = hs.server_hello.server_version;
  if (!message_body(received[index], type_certificate_verify, body) ||
      !handshake_codec::read_certificate_verify(body, value)) {
    return fatal(alert_description::decode_error);
  }
  hs.client_certificate_verify = orv::hidden::background_work_launcher<bool>::start(
      [key = std::move(hs.client_public_key), value = std::move(value), messages = hs.transcript]() {
        return verify_handshake_messages(key, value, messages);
      },
      ORV_HERE);
  hs.client_public_key = peer_public_key();
  hs.transcript.add(received[index]);
  ++index;
  return no_alert;
}

void server2::handshake_client_finished(handshake::flight& received) {
  if (received.size() != 1) return set_state_error(fatal(alert_description::internal_error), ORV_HERE, {});
  array_const_ref<u8> body;
  if (!message_body(received[0], type_finished, body) || body.size() != 12) {
    return set_state_error(fatal(alert_description::decode_error), ORV_HERE, {});
  }
  // RFC 5246 section 7.4.9: verify data that does not match is
  // decrypt_error.
  if (!check_client_finished(handshake_->transcript, parameters_, body)) {
    return set_state_error(fatal(alert_description::decrypt_error), ORV_HERE, {});
  }
  handshake_->transcript.add(received[0]);
  set_state(state_code::received_client_finished);
}

// ---------------------------------------------------------------------------
// Background work

void server2::generate_ephemeral_keys() {
  handshake_state& hs = *handshake_;
  u8 randoms[64];
  for (i32 i = 0; i < 32; ++i) {
    randoms[i] = parameters_.client_random[i];
    randoms[32 + i] = parameters_.server_random[i];
  }
  array<u8> seed;
  seed.append(array_const_ref<u8>(randoms, 64));
  const bool ec = is_ecdhe(parameters_.suite.key_exchange);
  hs.ephemeral_keys = orv::hidden::background_work_launcher<auto_ptr<ephemeral_private_key>>::start(
      [ec, seed = std::move(seed), certificate = hs.certificate, peer = hs.client_signature_algorithms,
       version = hs.server_hello.server_version, bits = hs.settings.dh_modulus_bits, curve = hs.curve]() {
        auto_ptr<ephemeral_private_key> key = make_auto<ephemeral_private_key>();
        array<u8> params;
        if (ec) {
          key->is_ec = true;
          key->ec.parameters = pkc::ecc::domain_parameters(curve_id_from_named_curve(curve));
          if (pkc::ecc::generate_key_pair(key->ec.d, key->ec.point, pkc::ecc::make_curve(key->ec.parameters)) !=
              pkc::ecc::codes::done) {
            return auto_ptr<ephemeral_private_key>();
          }
          handshake_codec::server_ecdh_params written;
          written.parameters.curve_type = handshake_codec::ec_parameters::named_curve_type;
          written.parameters.named_curve = curve;
          written.public_point.append(key->ec.point.ref());
          handshake_codec::write_server_ecdh_params(written, params);
        } else {
          u32 status = 0;
          if (pkc::dh::generate_key_pair(status, key->dh, static_cast<i32>(bits)) != pkc::dh::status_done) {
            return auto_ptr<ephemeral_private_key>();
          }
          handshake_codec::server_dh_params written;
          written.dh_p.append(key->dh.p.ref());
          written.dh_g.append(key->dh.g.ref());
          written.dh_Ys.append(key->dh.public_value.ref());
          handshake_codec::write_server_dh_params(written, params);
        }
        finish_server_key_exchange(*key, seed.ref(), params.ref(), *certificate, version, peer.ref());
        return key;
      },
      ORV_HERE);
  hs.ephemeral_keys->set_completion(make_fun_message(ORV_HERE, [this] { ephemeral_keys_generated(); }));
}

void server2::ephemeral_keys_generated() {
  if (!handshake_) return;
  handshake_state& hs = *handshake_;
  if (!hs.ephemeral_keys || !hs.ephemeral_keys->completed()) {
    set_state_error(fatal(alert_description::internal_error), ORV_HERE, {});
  } else if (!hs.ephemeral_keys->result().has_value() || !*hs.ephemeral_keys->result()) {
    set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, {});
  } else {
    send_server_hello_flight();
    set_state(state_code::waiting_for_client_finished);
  }
  flush();
}

void server2::client_certificate_verified() {
  if (!handshake_) return;
  handshake_state& hs = *handshake_;
  if (!hs.client_key_exchange || !hs.client_certificate_verify || !hs.client_certificate_verify->completed()) {
    set_state_error(fatal(alert_description::internal_error), ORV_HERE, {});
  } else if (!hs.client_certificate_verify->result().has_value() || !*hs.client_certificate_verify->result()) {
    set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, {});
  } else {
    hs.client_key_exchange->set_completion(make_fun_message(ORV_HERE, [this] { client_key_exchange_completed(); }));
    return;
  }
  flush();
}

void server2::client_key_exchange_completed() {
  if (!handshake_) return;
  handshake_state& hs = *handshake_;
  if (!hs.client_key_exchange || !hs.client_key_exchange->completed()) {
    set_state_error(fatal(alert_description::internal_error), ORV_HERE, {});
  } else if (!hs.client_key_exchange->result().has_value()) {
    set_state_error(fatal(alert_description::handshake_failure), ORV_HERE, {});
  } else if (!hs.client_key_exchange->result()->result.is_none()) {
    set_state_error(fatal(hs.client_key_exchange->result()->result.description), ORV_HERE, {});
  } else {
    parameters_ = hs.client_key_exchange->result()->parameters;
    record_.set_pending_security_parameters(parameters_);
    hs.keys_installed = true;
    release_held_datagrams();
    flush();
    return;
  }
  flush();
}

}  // namespace orv::protocol::tls

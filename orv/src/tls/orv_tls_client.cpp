/*
 * Runs the client side of a TLS or DTLS handshake and then carries application data. Network bytes
 * pass through the record layer; its handshake and change-cipher-spec records go on to the
 * transport, which returns flights for the state machine to answer. The owner calls start(), then
 * continue_handshake() once the server's first flight is accepted. Public-key work runs in the
 * background and its completion messages resume the handshake. State needed only for the handshake
 * lives in context_, which start() makes and the connected state drops; parameters_ outlives it.
 * An inactive engine passes bytes through unchanged.
 */
#include "orv_tls_client.h"

#include <cstring>

#include "orv_incident.h"
#include "orv_tls_handshake_message.h"
#include "orv_tls_prf.h"
#include "orv_tls_wire.h"

namespace orv::protocol::tls::client {

using state_code = engine::state_code;

namespace {

using handshake_message::append_u24;
using handshake_message::is_message;
using handshake_message::read_certificate_list;
using handshake_message::significant_bits;

// Handshake message types, the first byte of a message's fragment. The client key exchange has no
// constant here; generate_final_security_parameters() writes its type, 16, directly.
constexpr u8 type_hello_request = 0;
constexpr u8 type_client_hello = 1;
constexpr u8 type_server_hello = 2;
constexpr u8 type_hello_verify_request = 3;
constexpr u8 type_certificate = 11;
constexpr u8 type_server_key_exchange = 12;
constexpr u8 type_certificate_request = 13;
constexpr u8 type_server_hello_done = 14;
constexpr u8 type_certificate_verify = 15;
constexpr u8 type_finished = 20;
// Record content types, a numbering separate from the message types above: 20 is
// change_cipher_spec here and finished there, so the two sets must not be mixed.
constexpr u8 content_change_cipher_spec = 20;
constexpr u8 content_alert = 21;
constexpr u8 content_handshake = 22;
constexpr u8 content_application_data = 23;

// The level matters to send_alert(), which records an error only for fatal alerts.
alert fatal(u8 description) { return alert{alert::fatal, description}; }
// The success value of the handshake steps that return an alert; it is {255, 255}, for which
// is_none() holds.
constexpr alert no_alert{};

// A range test on the enumerators, so it depends on their order: the handshake states and
// connected must stay adjacent, with inactive before them and disconnecting after them.
bool in_handshake_or_connected(state_code s) {
  return s >= state_code::waiting_for_server_hello_done && s <= state_code::connected;
}

bool is_ecdhe(key_exchange_algorithm kx) {
  return kx == key_exchange_algorithm::ecdhe_rsa || kx == key_exchange_algorithm::ecdhe_ecdsa;
}

// Compares with the list in the hello that was sent, so a server can pick only a curve that the
// options named.
bool offered_curve(const hello::client_hello& hello, named_curve curve) {
  for (const named_curve ours : hello.extensions.elliptic_curves) {
    if (ours == curve) return true;
  }
  return false;
}

// The test for empty arrays keeps a possibly null data pointer away from memcmp, which does not
// permit one even for zero bytes.
bool same_bytes(const array<u8>& a, const array<u8>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
}

// RFC 5764 section 4.1.1: the server answers with one of the offered
// profiles and echoes the client's MKI; anything else is illegal_parameter.
// No answer at all is acceptable here (the owner learns there are no SRTP
// keys).
bool srtp_answer_acceptable(const hello::use_srtp_data& offered, const hello::use_srtp_data& answer) {
  if (answer.profiles.empty()) return true;
  // Exactly one profile may come back, and the MKI must match byte for byte: an empty offer is
  // matched only by an empty answer.
  if (answer.profiles.size() != 1 || !same_bytes(answer.mki, offered.mki)) return false;
  for (const u16 profile : offered.profiles) {
    if (profile == answer.profiles[0]) return true;
  }
  return false;
}

// RFC 7301 section 3.1: the server's list holds exactly one name, and it
// must be one the client offered.
bool alpn_answer_acceptable(const array<array<u8>>& offered, const array<array<u8>>& answer) {
  // A server may leave the offer unanswered; the handshake then goes on with no protocol chosen.
  if (answer.empty()) return true;
  if (answer.size() != 1) return false;
  for (const array<u8>& name : offered) {
    if (same_bytes(name, answer[0])) return true;
  }
  return false;
}

bool is_ipv4_literal(string_const_ref host) {
  i32 parts = 0;
  i32 digits = 0;
  // The loop runs one step past the last character so that the end closes a group as a dot does.
  // The size is tested first in the condition, so host[i] is not read at that step.
  for (i32 i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (host[i] >= '0' && host[i] <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 4;
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

bool is_numeric_host(string_const_ref host) noexcept {
  if (host.empty()) return false;
  if (is_ipv4_literal(host)) return true;
  // An IPv6 literal holds a colon, which no host name does.
  for (const char c : host) {
    if (c == ':') return true;
  }
  return false;
}

// Replaces any earlier name. An empty or numeric host leaves the list empty, because RFC 6066 does
// not allow address literals in the server_name extension; read_server_hello() then also refuses
// an acknowledgement of a name.
void options::set_server_name(string_const_ref host) {
  server_names.clear();
  if (host.empty() || is_numeric_host(host)) return;
  hello::server_name name;
  name.name_type = 0;
  name.name.append(array_const_ref<u8>(reinterpret_cast<const u8*>(host.data()), host.size()));
  server_names.push_back(std::move(name));
}

// Swaps member by member, so a field added to options has to be added here too, or it would stay
// behind with the old object.
void swap(options& a, options& b) noexcept {
  std::swap(a.min_version, b.min_version);
  std::swap(a.max_version, b.max_version);
  std::swap(a.cipher_suites, b.cipher_suites);
  std::swap(a.named_curves, b.named_curves);
  std::swap(a.server_names, b.server_names);
  std::swap(a.srtp_profiles, b.srtp_profiles);
  std::swap(a.srtp_mki, b.srtp_mki);
  std::swap(a.alpn_protocols, b.alpn_protocols);
  std::swap(a.min_rsa_modulus_bits, b.min_rsa_modulus_bits);
  std::swap(a.min_dh_prime_bits, b.min_dh_prime_bits);
  std::swap(a.dh_prime_test_rounds, b.dh_prime_test_rounds);
}

// Takes copies of the limits, so changes the owner makes to its options after start() do not reach
// a running handshake. The inputs start out empty, are filled while the server's flight is read,
// and are moved out when the key exchange work starts.
handshake_context::handshake_context(const options& settings, mode kind, shared_ptr<message::dispatcher> dispatcher)
    : min_version(settings.min_version),
      max_version(settings.max_version),
      min_rsa_modulus_bits(settings.min_rsa_modulus_bits),
      min_dh_prime_bits(settings.min_dh_prime_bits),
      dh_prime_test_rounds(settings.dh_prime_test_rounds),
      messages(kind),
      inputs(make_auto<key_exchange_inputs>()),
      timer(std::move(dispatcher)) {
  hello.mode = kind;
}

// ---------------------------------------------------------------------------
// Construction and states

engine::engine(mode kind, shared_ptr<message::dispatcher> dispatcher)
    : state_notifier(dispatcher),
      kind_(kind),
      dispatcher_(dispatcher),
      transport_(record::role::client, kind, dispatcher),
      record_(record::role::client, kind, dispatcher) {
  parameters_.reset();
  // The callbacks wired here form the data path. Incoming bytes go from network_input to the
  // record layer, its records to records_received(), and the transport's flights to
  // process_flights(); outgoing bytes leave through record_output_ready(). Each callback holds
  // this, so the engine must stay at one address for as long as it lives.
  application_output.on_push = [this] { application_data_written(); };
  network_input.on_push = [this] { network_data_received(); };
  incoming_flights_.on_push = [this] { process_flights(); };
  transport_.received_flights_sink = &incoming_flights_;
  // Outgoing handshake records go straight into the record layer's queue without passing the
  // engine. Alerts and application data are pushed into the same queue, so the order of pushes is
  // the order there.
  transport_.records_sink = &record_.records_to_send;
  incoming_records_.on_push = [this] { records_received(); };
  record_.received_records_sink = &incoming_records_;
  record_output_.on_push = [this] { record_output_ready(); };
  record_.data_sink = &record_output_;
}

// The timer and the background works in the context, and the record layer's pending notification,
// have messages that capture this. They are dropped first, while the other members still exist.
engine::~engine() {
  context_.reset();
  record_.state_notifier.cancel();
}

// The table is indexed by the enumerator's value, so a new state needs its name at the same
// position and a larger bound below. A value outside the table gives "!!!".
string_const_ref engine::state_name(u32 value) noexcept {
  static constexpr const char* names[] = {"Not Started",
                                          "Inactive",
                                          "Waiting for Server Hello Done",
                                          "Received Server Hello Done",
                                          "Connecting",
                                          "Connected",
                                          "Disconnecting",
                                          "Disconnected",
                                          "Error"};
  return value < 9 ? string_const_ref(names[value]) : string_const_ref("!!!");
}

// Entering inactive forwards whatever is already queued in both directions. start() can still be
// called afterwards to begin TLS on the same pipes.
void engine::start_inactive() {
  if (state_ == state_code::not_started) set_state(state_code::inactive);
}

// Checks the options, builds the hello and enters the first handshake state, which sends it. A
// refusal is reported through the error state, not a return value, and since start() works only
// from not_started or inactive, it cannot be repeated after one. In other states the call does
// nothing.
void engine::start(const options& settings) {
  if (state_ != state_code::not_started && state_ != state_code::inactive) return;
  const auto refuse = [&](const char* note) {
    set_state_error(error_value{generic_error::precondition_violation, &generic_error::domain()}, ORV_HERE, note);
  };
  // DTLS has no counterpart of TLS 1.0: DTLS 1.0 is derived from TLS 1.1, so a lower minimum makes
  // no sense for datagrams.
  if (settings.max_version < settings.min_version || (kind_ == mode::datagram && settings.min_version < tls_1_1)) {
    return refuse("Bad version range");
  }
  if (settings.cipher_suites.empty()) return refuse("No cipher suites specified");
  bool ecdhe = false;
  for (const cipher_suite suite : settings.cipher_suites) {
    const cipher_suite_parameters found = find_cipher_suite(suite, settings.max_version);
    // RC4 keeps one running key stream across records, which cannot be resumed after a lost or
    // reordered datagram; RFC 6347 forbids it for DTLS.
    if (kind_ == mode::datagram && found.cipher == cipher_algorithm::rc4_128) {
      return refuse("Forbidden cipher suite(s) specified");
    }
    ecdhe = ecdhe || is_ecdhe(found.key_exchange);
  }
  // Without a curve to offer, every ECDHE answer would be turned down later by
  // read_server_key_exchange(), so the options are refused at once.
  if (ecdhe && settings.named_curves.empty()) return refuse("No elliptic curves specified");

  hello_random random;
  make_random(random);
  // The same 32 bytes go into parameters_ and into the hello. The server signs its key exchange
  // over the random it received, so a difference between the two would make the signature check
  // fail.
  for (i32 i = 0; i < 32; ++i) parameters_.client_random[i] = random.bytes[i];
  context_ = make_auto<handshake_context>(settings, kind_, dispatcher_);
  hello::client_hello& hello = context_->hello;
  hello.client_version = settings.max_version;
  hello.random = random;
  // Point formats are sent only along with curves; read_server_hello() treats point formats in the
  // answer as unoffered if none were put here.
  if (!settings.named_curves.empty()) {
    hello.extensions.ec_point_formats.push_back(0);
    hello.extensions.ec_point_formats.push_back(1);
  }
  hello.cipher_suites = settings.cipher_suites;
  // Method 0, no compression, is the only one offered, and read_server_hello() rejects any other
  // choice.
  hello.compression_methods.push_back(0);
  hello.extensions.server_names = settings.server_names;
  // The signature_algorithms extension belongs to TLS 1.2, so a hello whose highest version is
  // lower goes without it.
  if (settings.max_version >= tls_1_2) hello.extensions.signature_algorithms.append(supported_signature_algorithms());
  hello.extensions.use_srtp.profiles = settings.srtp_profiles;
  hello.extensions.use_srtp.mki = settings.srtp_mki;
  hello.extensions.alpn_protocols = settings.alpn_protocols;
  hello.extensions.elliptic_curves = settings.named_curves;
  // This must come last: set_state() encodes and sends context_->hello before it returns.
  set_state(state_code::waiting_for_server_hello_done);
}

// Does the work that belongs to entering a state, not just the assignment. state_ is changed
// before the switch because the methods called from there test it, and some of them can change the
// state again. Setting the current state again has no effect.
void engine::set_state(state_code next) {
  if (next == state_) return;
  // Each of these two states has its own timeout, started on entry and cancelled here. None runs
  // in received_server_hello_done, so the owner may take its time over the server's certificates.
  if (state_ == state_code::waiting_for_server_hello_done || state_ == state_code::connecting) {
    if (context_) context_->timer.cancel_all();
  }
  state_ = next;
  state_notifier.post();
  switch (next) {
    case state_code::inactive:
      // Bytes queued while the engine was not started were held back; now they are passed through
      // in both directions.
      application_data_written();
      network_data_received();
      break;
    case state_code::waiting_for_server_hello_done:
      context_->timer.post_after(make_fun_message(ORV_HERE, [this] { handshake_timed_out(); }),
                                 handshake_timeout_ms);
      transport_.start();
      record_.start(context_->min_version, context_->max_version);
      // Called directly to learn the result of record_.start() and to register for later changes.
      record_layer_state_changed();
      // The call above may already have moved the engine to error, and then no hello may be sent.
      if (state_ == state_code::waiting_for_server_hello_done) {
        send_client_hello();
        flush();
      }
      break;
    case state_code::connecting:
      context_->timer.post_after(make_fun_message(ORV_HERE, [this] { handshake_timed_out(); }),
                                 handshake_timeout_ms);
      break;
    case state_code::connected:
      // From here on server_hello() and certificate_request() return null, and a caller up the
      // stack must not touch context_ again after set_state().
      context_.reset();
      // Data the owner wrote during the handshake has been waiting in application_output; no new
      // write may come to push it out.
      application_data_written();
      break;
    case state_code::disconnecting:
    case state_code::disconnected:
    case state_code::error:
      // A datagram handshake that ended must not keep retransmitting its
      // last flight.
      transport_.flight_acknowledged();
      stop_works();
      break;
    default:
      break;
  }
}

// Drops the background works, whose completions would otherwise resume the handshake, and the
// timeout. The context itself stays, because set_state() can run below a handshake method that
// holds a reference to it. After connected there is no context left, hence the first test.
void engine::stop_works() {
  if (!context_) return;
  context_->key_exchange_work.reset();
  context_->signature_work.reset();
  context_->timer.cancel_all();
}

// Ends the connection locally: unlike fail(), it queues no alert for the server. Each call is
// logged, but once the state is error no further failure is recorded.
void engine::set_state_error(error_value failure, const location& where, string_const_ref note) {
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("orv::protocol::tls::client::engine::set_state_error");
    log.set_attribute("State", state_name(static_cast<u32>(state_)));
    log.set_string_attribute("Location", where.to_string());
    log.set_attribute("Note", note);
  }
  if (state_ == state_code::error) return;
  // The failure is added before the state changes, so whoever reacts to the change finds the
  // reason already there.
  errors_.add(*failure.domain, failure.code, where, note);
  set_state(state_code::error);
}

// Puts an alert into the record layer's queue under the current write epoch, bypassing the
// transport. It is dropped silently if the queue has ended or the layer is not active. The caller
// has to flush() afterwards.
void engine::push_alert(const alert& sent) {
  if (record_.records_to_send.ended || record_.state() != record::layer_state::active) return;
  plaintext_record record;
  record.epoch = record_.write_epoch();
  record.content_type = content_alert;
  write_alert(sent, record.fragment);
  record_.records_to_send.push(std::move(record));
}

// Sends a closing alert and ends the connection; outside the handshake and connected states it
// does nothing, so a second failure cannot send a second alert. Only a fatal alert is recorded as
// an error, which is how a close_notify comes to finish as disconnected and not as error.
void engine::send_alert(const alert& sent, const location& where, string_const_ref note) {
  if (!in_handshake_or_connected(state_)) return;
  sent_alert_ = sent;
  if (sent.level == alert::fatal) errors_.add(alert_description::domain(), sent.description, where, note);
  // The alert has to be queued before the queue is marked as ended, since push_alert() refuses an
  // ended queue.
  push_alert(sent);
  record_.records_to_send.ended = true;
  set_state(state_code::disconnecting);
  flush();
  finish_disconnecting();
}

void engine::fail(const alert& sent, const location& where) { send_alert(sent, where, {}); }

// Leaves disconnecting only once no record is waiting. The error list then picks the final state:
// a fatal alert left an entry there and leads to error, while a close_notify with an empty list
// leads to disconnected.
void engine::finish_disconnecting() {
  if (state_ != state_code::disconnecting || !record_.records_to_send.items.empty()) return;
  if (!errors_.empty()) {
    set_state(state_code::error);
  } else {
    set_state(state_code::disconnected);
  }
}

// Wakes the lower layers for what other methods have queued. Flights go first, because the
// transport turns them into records for the second queue. An ended queue is notified even when
// empty, so that the end itself is passed on.
void engine::flush() {
  if (!transport_.flights_to_send.items.empty()) transport_.flights_to_send.notify();
  if (!record_.records_to_send.items.empty() || record_.records_to_send.ended) record_.records_to_send.notify();
}

// Non-null only while the owner has to decide about the server, between the server's flight and
// continue_handshake(). The chain belongs to the context, so the pointer must not be kept.
const array<array<u8>>* engine::server_certificates() const noexcept {
  return state_ == state_code::received_server_hello_done && context_ && context_->server_chain
             ? context_->server_chain.get()
             : nullptr;
}

// Usable from the accepted hello until connected drops the context; the pointer is borrowed from
// there.
const hello::server_hello* engine::server_hello() const noexcept {
  return context_ ? context_->server_hello.get() : nullptr;
}

// Null if the server asked for no certificate, and again once the signing work has taken the
// request over.
const handshake_codec::certificate_request* engine::certificate_request() const noexcept {
  return context_ && context_->request ? context_->request.get() : nullptr;
}

// Has an effect only between the server's flight and continue_handshake(), and only if the server
// asked for a certificate; otherwise the call is ignored without an error. If none is set, the
// client answers the request with an empty list.
void engine::set_client_certificate(shared_ptr<client_credentials> certificate) {
  if (state_ != state_code::received_server_hello_done || !context_ || !context_->request || !certificate ||
      !certificate->is_valid()) {
    return;
  }
  context_->client_certificate = std::move(certificate);
}

// The owner's consent to go on. The key exchange has been running since the server's flight was
// read; this attaches the step that uses its result, so nothing is sent to the server before the
// owner agrees.
void engine::continue_handshake() {
  if (state_ != state_code::received_server_hello_done) return;
  set_state(state_code::connecting);
  // No work exists when the suite's key exchange is one that generate_final_security_parameters()
  // does not handle; the call then ends the connection with internal_error.
  if (!context_->key_exchange_work) {
    generate_final_security_parameters_complete();
    return;
  }
  context_->key_exchange_work->set_completion(
      make_fun_message(ORV_HERE, [this] { generate_final_security_parameters_complete(); }));
}

void engine::handshake_timed_out() {
  set_state_error(error_value{generic_error::protocol_error, &generic_error::domain()}, ORV_HERE,
                  "TLS handshake timed out.");
}

// ---------------------------------------------------------------------------
// Data paths

void engine::network_data_received() {
  // Before TLS is started the engine only relays, so plain bytes can be exchanged first on the
  // same pipes.
  if (state_ == state_code::inactive) {
    // Pass-through: the owner's bytes as they came.
    if (application_input == nullptr) return;
    bool added = false;
    while (!network_input.items.empty()) {
      application_input->push(network_input.items.take());
      added = true;
    }
    application_input->ended = network_input.ended;
    if (added || network_input.ended) application_input->notify();
    return;
  }
  // In the remaining states the bytes are left in network_input.
  if (!in_handshake_or_connected(state_)) return;
  bool added = false;
  while (!network_input.items.empty()) {
    record_.received_data.push(network_input.items.take());
    added = true;
  }
  record_.received_data.ended = network_input.ended;
  // The end of the input is notified even when no bytes came with it, or the record layer would
  // not learn of it.
  if (added || network_input.ended) record_.received_data.notify();
}

// Relays in inactive and cuts the data into records in connected. During the handshake it leaves
// the data queued, and set_state() calls it again once connected is reached.
void engine::application_data_written() {
  if (state_ == state_code::inactive) {
    if (network_output == nullptr) return;
    bool added = false;
    while (!application_output.items.empty()) {
      network_output->push(application_output.items.take());
      added = true;
    }
    if (added) network_output->notify();
    return;
  }
  if (state_ != state_code::connected) return;
  bool added = false;
  while (!application_output.items.empty()) {
    const array<u8> buffer = application_output.items.take();
    // For a limit of n bytes, a buffer of 2n + 1 bytes becomes three records, the last with a
    // single byte. An empty buffer gives no record.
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
  if (added) record_.records_to_send.notify();
  // Comes after the loop, so everything written before the end is queued ahead of the closing.
  if (application_output.ended) close();
}

// Passes finished records to the network, along with the end of the queue. With no network_output
// set, they stay where they are.
void engine::record_output_ready() {
  if (network_output == nullptr) return;
  bool added = false;
  while (!record_output_.items.empty()) {
    network_output->push(record_output_.items.take());
    added = true;
  }
  network_output->ended = record_output_.ended;
  if (added || network_output->ended) network_output->notify();
}

// Sorts the incoming records by content type: handshake records to the transport, alerts to the
// closing logic, data to the owner. In datagram mode, records that do not fit are skipped where a
// stream connection would fail.
void engine::records_received() {
  if (!in_handshake_or_connected(state_)) return;
  // Takes the data when the owner has set no application_input, so the rest of the method needs no
  // null tests; it is thrown away on return.
  pipe<array<u8>> discarded;
  pipe<array<u8>>& input = application_input != nullptr ? *application_input : discarded;
  const i32 count_before = input.items.size();
  const i32 records_before = transport_.received_records.items.size();
  bool delivered = false;
  // The state is tested again for each record, because an alert or a failure ends the connection
  // in the middle of a batch and later records must not be acted on.
  while (!incoming_records_.items.empty() && in_handshake_or_connected(state_)) {
    plaintext_record record = incoming_records_.items.take();
    switch (record.content_type) {
      case content_change_cipher_spec:
      case content_handshake:
        // Both types share one queue, which keeps the change of cipher at its place among the
        // handshake messages.
        transport_.received_records.push(std::move(record));
        break;
      case content_alert: {
        alert received;
        if (!read_alert(record.fragment.ref(), received)) {
          // A datagram may be damaged or forged without ending the
          // association (RFC 6347 section 4.1.2.7).
          if (kind_ == mode::datagram) break;
          fail(fatal(alert_description::decode_error), ORV_HERE);
          break;
        }
        // Other warnings, such as {1, 100}, change nothing and are not stored in received_alert_.
        if (received.level == alert::warning && received.description != alert_description::close_notify) break;
        received_alert_ = received;
        // Tests the description alone, so a close_notify counts as an orderly close whatever its
        // level.
        if (received.description == alert_description::close_notify) {
          // RFC 5246 section 7.2.1: answer with our own close_notify.
          input.ended = true;
          delivered = true;
          send_alert(alert{alert::warning, alert_description::close_notify}, ORV_HERE, {});
        } else {
          // What arrives here is not a warning, for example {2, 40}. The peer has given up, so no
          // alert goes back; the queue is ended and the state goes straight to error.
          errors_.add(alert_description::domain(), received.description, ORV_HERE, "Alert received.");
          record_.records_to_send.ended = true;
          set_state(state_code::error);
        }
        break;
      }
      case content_application_data:
        // Data before the handshake has finished would reach the owner
        // unauthenticated (even in plaintext): the connection ends.
        // A datagram is dropped as if it never came: it may be a reordered
        // record or a forgery, and nothing before Connected is delivered.
        if (state_ != state_code::connected) {
          if (kind_ == mode::datagram) break;
          fail(fatal(alert_description::unexpected_message), ORV_HERE);
          break;
        }
        // An empty record is legal and delivers nothing, but it still counts as proof of arrival
        // below.
        if (!record.fragment.empty()) {
          input.push(std::move(record.fragment));
          delivered = true;
        }
        // The server's data proves that our last flight arrived.
        transport_.flight_acknowledged();
        break;
      default:
        if (kind_ == mode::datagram) break;
        fail(fatal(alert_description::unexpected_message), ORV_HERE);
        break;
    }
  }
  // An end without close_notify means the data may have been cut short, so it is an error. After a
  // close_notify the state has already left this range and the test does not apply.
  if (incoming_records_.ended && in_handshake_or_connected(state_)) {
    set_state_error(alert_error(alert_description::decode_error), ORV_HERE,
                    "Incoming data finished without close notify alert.");
  }
  if (transport_.received_records.items.size() != records_before && in_handshake_or_connected(state_)) {
    transport_.received_records.notify();
  }
  // The delivered flag covers the case where only the end was set and the number of items did not
  // change.
  if (delivered || input.items.size() != count_before) input.notify();
  flush();
}

void engine::record_layer_state_changed() {
  // Registers again on each call, and does so before reading the state, so that a change right
  // after the read is still reported.
  record_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { record_layer_state_changed(); }));
  switch (record_.state()) {
    case record::layer_state::stopped:
    case record::layer_state::failed:
      if (state_ != state_code::disconnecting) {
        set_state_error(error_value{generic_error::subcomponent_failure, &generic_error::domain()}, ORV_HERE, {});
      }
      break;
    case record::layer_state::active:
      if (state_ != state_code::waiting_for_server_hello_done) {
        fail(fatal(alert_description::internal_error), ORV_HERE);
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Handshake

void engine::send_message(u8 type, array_const_ref<u8> body, u32 epoch) {
  flight_record entry;
  entry.message_sequence = context_->message_counter++;
  entry.epoch = epoch;
  entry.content_type = content_handshake;
  entry.fragment.push_back(type);
  append_u24(entry.fragment, static_cast<u32>(body.size()));
  entry.fragment.append(body);
  context_->messages.add(entry);
  context_->outgoing.push_back(std::move(entry));
}

// Used for the first hello and again after a HelloVerifyRequest. The body is encoded anew from
// context_->hello, so the second one carries the cookie but the same random.
void engine::send_client_hello() {
  array<u8> body;
  hello::write_client_hello(context_->hello, body);
  context_->outgoing.clear();
  send_message(type_client_hello, body.ref(), record_.write_epoch());
  transport_.flights_to_send.push(std::move(context_->outgoing));
  context_->outgoing.clear();
}

// Dispatches each flight by the state and by its first message, or its last for the server's
// Finished. A flight that does not fit the state is unexpected_message; this includes one that
// arrives while the owner is still deciding.
void engine::process_flights() {
  while (!incoming_flights_.items.empty() && in_handshake_or_connected(state_)) {
    handshake::flight received = incoming_flights_.items.take();
    if (received.empty()) continue;
    if (is_message(received, 0, type_hello_request)) {
      // No renegotiation (RFC 5246 section 7.4.1.1): a warning, nothing else.
      push_alert(alert{alert::warning, alert_description::no_renegotiation});
    } else if (state_ == state_code::waiting_for_server_hello_done && is_message(received, 0, type_server_hello)) {
      handle_server_hello_flight(received);
    } else if (state_ == state_code::waiting_for_server_hello_done &&
               is_message(received, 0, type_hello_verify_request)) {
      handle_hello_verify_request(received);
    } else if (state_ == state_code::connecting && received.size() > 1 &&
               is_message(received, received.size() - 1, type_finished)) {
      handle_server_finished(received);
    } else {
      fail(fatal(alert_description::unexpected_message), ORV_HERE);
    }
  }
  flush();
}

void engine::handle_hello_verify_request(handshake::flight& received) {
  // The request must stand alone in its flight.
  if (received.size() != 1) return fail(fatal(alert_description::internal_error), ORV_HERE);
  array_const_ref<u8> body;
  hello::hello_verify_request request;
  if (!handshake_message::body_of(received[0], type_hello_verify_request, body) ||
      !hello::read_hello_verify_request(body, request)) {
    return fail(fatal(alert_description::decode_error), ORV_HERE);
  }
  context_->hello.cookie = std::move(request.cookie);
  // RFC 6347 section 4.2.1 leaves the first hello and this request out of the Finished hashes, so
  // the transcript starts again with the second hello. The message counter is not reset: if the
  // first hello had sequence 0, the second has 1.
  context_->messages.clear();
  send_client_hello();
}

// Each step reads the message at index, adds it to the transcript and moves index on; a step whose
// optional message is absent leaves index alone. A flight of hello, certificate, key exchange and
// done ends with index 4. The hello must come first, because it sets the suite that the later
// steps go by. The first alert stops the chain.
void engine::handle_server_hello_flight(handshake::flight& received) {
  i32 index = 0;
  alert failed = read_server_hello(received, index);
  if (failed.is_none()) failed = read_certificate(received, index);
  if (failed.is_none()) failed = read_server_key_exchange(received, index);
  if (failed.is_none()) failed = read_certificate_request(received, index);
  if (failed.is_none()) failed = read_server_hello_done(received, index);
  // Starts the key exchange in the background now, so it can run while the owner examines the
  // certificates.
  if (failed.is_none()) failed = generate_final_security_parameters();
  if (!failed.is_none()) return fail(failed, ORV_HERE);
  set_state(state_code::received_server_hello_done);
}

// Checks the server's choices against the offer. Nothing is stored in parameters_ or the context
// before all checks have passed, so server_hello() does not show a rejected hello.
alert engine::read_server_hello(handshake::flight& received, i32& index) {
  handshake_context& hs = *context_;
  array_const_ref<u8> body;
  if (!is_message(received, index, type_server_hello)) return fatal(alert_description::internal_error);
  auto sh = make_auto<hello::server_hello>();
  sh->mode = kind_;
  if (!handshake_message::body_of(received[index], type_server_hello, body) || !hello::read_server_hello(body, *sh)) {
    return fatal(alert_description::decode_error);
  }
  // The record layer took the version of the server's first record; the
  // hello must name the same one, and never one below our minimum (a
  // downgrade the record layer alone lets through).
  if (sh->server_version != record_.core().record_version() || sh->server_version < hs.min_version ||
      sh->server_version > hs.max_version) {
    return fatal(alert_description::protocol_version);
  }
  bool offered = false;
  // The server may only choose a suite from the hello that was sent.
  for (const cipher_suite suite : hs.hello.cipher_suites) offered = offered || suite == sh->cipher_suite;
  if (!offered || sh->compression_method != 0) return fatal(alert_description::illegal_parameter);
  // RFC 5246 section 7.4.1.4: only extensions the client offered may come
  // back (a repeated one already failed to decode).
  const hello::extensions& ours = hs.hello.extensions;
  const hello::extensions& theirs = sh->extensions;
  // Server names, curves and signature algorithms are refused even if the client sent them: a
  // server acknowledges a name with an empty extension, and the other two lists have no place in
  // its hello. The rest are accepted only if offered.
  const bool unoffered =
      (!theirs.server_names.empty()) || (theirs.server_name_acknowledged && ours.server_names.empty()) ||
      !theirs.elliptic_curves.empty() || !theirs.signature_algorithms.empty() ||
      (!theirs.ec_point_formats.empty() && ours.ec_point_formats.empty()) ||
      (!theirs.use_srtp.profiles.empty() && ours.use_srtp.profiles.empty()) ||
      (!theirs.alpn_protocols.empty() && ours.alpn_protocols.empty()) ||
      (theirs.renegotiation.present && !ours.renegotiation.present) || !theirs.others.empty();
  if (unoffered) return fatal(alert_description::unsupported_extension);
  if (!srtp_answer_acceptable(ours.use_srtp, theirs.use_srtp) ||
      !alpn_answer_acceptable(ours.alpn_protocols, theirs.alpn_protocols)) {
    return fatal(alert_description::illegal_parameter);
  }
  for (i32 i = 0; i < 32; ++i) parameters_.server_random[i] = sh->random.bytes[i];
  // Looked up for the negotiated version, unlike in start(), which only had the highest offered
  // version to go by.
  parameters_.suite = find_cipher_suite(sh->cipher_suite, sh->server_version);
  suite_ = sh->cipher_suite;
  parameters_.compression_method = sh->compression_method;
  hs.server_hello = std::move(sh);
  hs.messages.add(received[index]);
  ++index;
  return no_alert;
}

// Takes the server's key from the first certificate and checks that it suits the options and the
// suite. The chain is kept for the owner to judge through server_certificates(). A missing message
// is no error here: the key then stays of kind none, and generate_final_security_parameters()
// refuses it where a key is needed.
alert engine::read_certificate(handshake::flight& received, i32& index) {
  handshake_context& hs = *context_;
  if (!is_message(received, index, type_certificate)) return no_alert;
  array_const_ref<u8> body;
  auto chain = make_auto<array<array<u8>>>();
  if (!handshake_message::body_of(received[index], type_certificate, body) || !read_certificate_list(body, *chain)) {
    return fatal(alert_description::decode_error);
  }
  if (chain->empty()) return fatal(alert_description::bad_certificate);
  peer_public_key& key = hs.inputs->server_key;
  if (!assign_from_certificate(key, (*chain)[0].ref())) return fatal(alert_description::bad_certificate);
  if (key.type == peer_public_key::kind::rsa) {
    // With a minimum of 2048, a 1024-bit key ends the handshake here.
    if (significant_bits(key.rsa.modulus.ref()) < hs.min_rsa_modulus_bits) {
      return fatal(alert_description::insufficient_security);
    }
  } else if (key.type == peer_public_key::kind::ec) {
    // An EC key must lie on a curve from the hello, just like the ephemeral curve later.
    named_curve curve{};
    if (!named_curve_from_curve_id(key.ec.parameters.id, curve) || !offered_curve(hs.hello, curve)) {
      return fatal(alert_description::bad_certificate);
    }
  } else {
    return fatal(alert_description::internal_error);
  }
  // RFC 4492 section 2: ECDHE_ECDSA is signed by an EC key, the RSA key
  // exchanges use an RSA key.
  const key_exchange_algorithm kx = parameters_.suite.key_exchange;
  const bool wants_ec = kx == key_exchange_algorithm::ecdhe_ecdsa;
  const bool wants_rsa = kx == key_exchange_algorithm::rsa || kx == key_exchange_algorithm::dhe_rsa ||
                         kx == key_exchange_algorithm::ecdhe_rsa;
  if ((wants_ec && key.type != peer_public_key::kind::ec) || (wants_rsa && key.type != peer_public_key::kind::rsa)) {
    return fatal(alert_description::handshake_failure);
  }
  hs.server_chain = std::move(chain);
  hs.messages.add(received[index]);
  ++index;
  return no_alert;
}

// Reads the server's ephemeral parameters. The message is required for DHE and ECDHE and forbidden
// for the others, so both a missing and a surplus one are unexpected_message. The signature is
// only decoded here; the background work verifies it.
alert engine::read_server_key_exchange(handshake::flight& received, i32& index) {
  handshake_context& hs = *context_;
  const key_exchange_algorithm kx = parameters_.suite.key_exchange;
  const bool ephemeral = kx == key_exchange_algorithm::dhe_rsa || is_ecdhe(kx);
  const bool present = is_message(received, index, type_server_key_exchange);
  if (!present) return ephemeral ? fatal(alert_description::unexpected_message) : no_alert;
  if (!ephemeral) return fatal(alert_description::unexpected_message);
  array_const_ref<u8> body;
  if (!handshake_message::body_of(received[index], type_server_key_exchange, body)) return fatal(alert_description::decode_error);
  key_exchange_inputs& inputs = *hs.inputs;
  array_const_ref<u8> rest;
  array_const_ref<u8> params;
  signature value;
  // Set before decoding because the format depends on it: from TLS 1.2 on, a signature names its
  // algorithms.
  value.version = hs.server_hello->server_version;
  if (kx == key_exchange_algorithm::dhe_rsa) {
    handshake_codec::server_dh_params dh;
    const bool read = handshake_codec::read_server_dh_params(body, dh, rest);
    // The signed part is what the reader consumed. If 72 of 141 bytes are left in rest, params is
    // the first 69. This has to be taken before read_digitally_signed(), which overwrites rest.
    params = body.sub(0, body.size() - rest.size());
    if (!read || !handshake_codec::read_digitally_signed(rest, value, rest) || !rest.empty()) {
      return fatal(alert_description::decode_error);
    }
    // Only the size is checked here; the prime itself goes to the background work along with the
    // number of test rounds.
    if (significant_bits(dh.dh_p.ref()) < hs.min_dh_prime_bits) return fatal(alert_description::insufficient_security);
    inputs.dh = std::move(dh);
    inputs.has_dh = true;
    inputs.has_ecdh = false;
  } else {
    handshake_codec::server_ecdh_params ecdh;
    const bool read = handshake_codec::read_server_ecdh_params(body, ecdh, rest);
    // As above, taken while rest still marks the start of the signature.
    params = body.sub(0, body.size() - rest.size());
    if (!read || !handshake_codec::read_digitally_signed(rest, value, rest) || !rest.empty()) {
      return fatal(alert_description::decode_error);
    }
    // Only named curves are accepted, not explicitly described ones, and only those from the
    // hello.
    if (ecdh.parameters.curve_type != handshake_codec::ec_parameters::named_curve_type ||
        !offered_curve(hs.hello, ecdh.parameters.named_curve)) {
      return fatal(alert_description::illegal_parameter);
    }
    curve_ = static_cast<u16>(ecdh.parameters.named_curve);
    inputs.ecdh = std::move(ecdh);
    inputs.has_ecdh = true;
    inputs.has_dh = false;
  }
  inputs.raw_parameters.clear();
  // Copies the bytes exactly as received, since the signature covers them and not a new encoding.
  // params is a view into the flight, which is gone by the time the background work reads them.
  inputs.raw_parameters.append(params);
  inputs.parameters_signature = std::move(value);
  hs.messages.add(received[index]);
  ++index;
  return no_alert;
}

// Optional. Its presence in the context is what later makes the client send a Certificate message,
// even an empty one.
alert engine::read_certificate_request(handshake::flight& received, i32& index) {
  handshake_context& hs = *context_;
  if (!is_message(received, index, type_certificate_request)) return no_alert;
  array_const_ref<u8> body;
  auto request = make_auto<handshake_codec::certificate_request>();
  // The decoder needs the version, because the request lists signature algorithms only from TLS
  // 1.2 on.
  request->version = hs.server_hello->server_version;
  if (!handshake_message::body_of(received[index], type_certificate_request, body) ||
      !handshake_codec::read_certificate_request(body, *request)) {
    return fatal(alert_description::decode_error);
  }
  hs.request = std::move(request);
  hs.messages.add(received[index]);
  ++index;
  return no_alert;
}

alert engine::read_server_hello_done(handshake::flight& received, i32& index) {
  // The message must be the last of the flight, so messages that none of the earlier steps
  // consumed are caught here.
  if (!is_message(received, index, type_server_hello_done) || index != received.size() - 1) {
    return fatal(alert_description::internal_error);
  }
  array_const_ref<u8> body;
  if (!handshake_message::body_of(received[index], type_server_hello_done, body) || !body.empty()) {
    return fatal(alert_description::decode_error);
  }
  context_->messages.add(received[index]);
  ++index;
  return no_alert;
}

// ---------------------------------------------------------------------------
// Key exchange and the client's flight

alert engine::generate_final_security_parameters() {
  handshake_context& hs = *context_;
  auto_ptr<key_exchange_inputs> inputs = std::move(hs.inputs);
  const key_exchange_algorithm kx = parameters_.suite.key_exchange;
  const bool has_key = inputs->server_key.type != peer_public_key::kind::none;
  bool ready = false;
  if (kx == key_exchange_algorithm::rsa) {
    ready = inputs->server_key.type == peer_public_key::kind::rsa;
  } else if (kx == key_exchange_algorithm::dhe_rsa) {
    ready = has_key && inputs->has_dh;
  } else if (is_ecdhe(kx)) {
    ready = has_key && inputs->has_ecdh;
  } else {
    // No work is started for other key exchanges; the handshake then fails when the owner
    // continues it.
    return no_alert;
  }
  if (!ready) return fatal(alert_description::handshake_failure);
  using launcher = orv::hidden::background_work_launcher<final_security_parameters>;
  hs.key_exchange_work = launcher::start(
      [copied = parameters_, inputs = std::move(inputs), kind = kind_, offered = hs.max_version,
       rounds = static_cast<i32>(hs.dh_prime_test_rounds)]() mutable {
        final_security_parameters out;
        out.parameters = copied;
        out.result = no_alert;
        const key_exchange_algorithm kx = copied.suite.key_exchange;
        array<u8> value;
        array<u8> body;
        if (kx == key_exchange_algorithm::rsa) {
          out.result = client_rsa_key_exchange(kind, offered, out.parameters, value, inputs->server_key.rsa);
          if (out.result.is_none()) {
            // The encrypted secret is sent behind a 16-bit length; the DH and EC public values
            // have writers of their own.
            wire::append_vector16(body, value.ref());
          }
        } else {
          // The server signs both randoms and then its parameters: with 69 bytes of parameters
          // this makes 133 bytes. The randoms tie the signature to this handshake. It is verified
          // before the parameters are used for any computation.
          array<u8> signed_data;
          signed_data.append(array_const_ref<u8>(copied.client_random, 32));
          signed_data.append(array_const_ref<u8>(copied.server_random, 32));
          signed_data.append(inputs->raw_parameters.ref());
          if (!verify_data(inputs->server_key, inputs->parameters_signature, signed_data.ref())) {
            out.result = fatal(alert_description::handshake_failure);
            return out;
          }
          if (kx == key_exchange_algorithm::dhe_rsa) {
            out.result = client_dhe_key_exchange(out.parameters, value, inputs->dh, rounds);
            if (out.result.is_none()) handshake_codec::write_client_dh_public(value.ref(), body);
          } else {
            out.result = client_ecdhe_key_exchange(out.parameters, value, inputs->ecdh);
            if (out.result.is_none()) handshake_codec::write_client_ec_public(value.ref(), body);
          }
        }
        // The same framing as in send_message(), written here by the work. Sequence number, epoch
        // and transcript belong to the engine and are added when the work completes.
        out.client_key_exchange.push_back(16);
        append_u24(out.client_key_exchange, static_cast<u32>(body.size()));
        out.client_key_exchange.append(body.ref());
        return out;
      },
      ORV_HERE);
  return no_alert;
}

// Takes the result of the key exchange and builds the client's flight up to the key exchange
// message. The state is tested first because the connection may have ended before the completion
// message ran.
void engine::generate_final_security_parameters_complete() {
  if (state_ != state_code::connecting || !context_) return;
  handshake_context& hs = *context_;
  if (!hs.key_exchange_work || !hs.key_exchange_work->completed()) {
    return fail(fatal(alert_description::internal_error), ORV_HERE);
  }
  if (!hs.key_exchange_work->result().has_value()) return fail(fatal(alert_description::handshake_failure), ORV_HERE);
  // The cast allows the finished message to be moved out of the stored result. The reference
  // points into key_exchange_work, so the work must stay until the last use below.
  final_security_parameters& result = const_cast<final_security_parameters&>(*hs.key_exchange_work->result());
  // fatal() copies the description before fail() leads to stop_works(), which destroys the work
  // that holds the result.
  if (!result.result.is_none()) return fail(fatal(result.result.description), ORV_HERE);
  parameters_ = result.parameters;
  // The new keys have to be known to the record layer before the flight goes out, because its
  // Finished already belongs to the next epoch.
  record_.set_pending_security_parameters(parameters_);
  hs.outgoing.clear();
  const u32 epoch = record_.write_epoch();
  if (hs.request) {
    // RFC 5246 section 7.4.6: the Certificate message, empty without one.
    array<u8> list;
    if (hs.client_certificate) {
      // Each certificate has its own 24-bit length, and the list has another. Certificates of 1000
      // and 800 bytes give a list of 1806 bytes and a body of 1809.
      for (const buffer<u8>& certificate : hs.client_certificate->chain()) {
        // Skips an entry that is empty or does not fit a 24-bit length, which ends at 16777215.
        if (certificate.empty() || certificate.size() >= (1 << 24)) continue;
        append_u24(list, static_cast<u32>(certificate.size()));
        list.append(certificate.ref());
      }
    }
    array<u8> body;
    if (list.size() <= 0xFFFFFF) {
      append_u24(body, static_cast<u32>(list.size()));
      body.append(list.ref());
    }
    send_message(type_certificate, body.ref(), epoch);
  }
  // Built by hand because the fragment already has its type and length; send_message() would frame
  // it a second time.
  flight_record exchange;
  exchange.message_sequence = hs.message_counter++;
  exchange.epoch = epoch;
  exchange.content_type = content_handshake;
  exchange.fragment = std::move(result.client_key_exchange);
  // Has to be in the transcript before the copy for the signature is made, as CertificateVerify
  // covers the messages up to and including this one.
  hs.messages.add(exchange);
  hs.outgoing.push_back(std::move(exchange));
  hs.key_exchange_work.reset();

  // A CertificateVerify follows only a real certificate; after an empty list the flight goes
  // straight on to the change of cipher.
  if (hs.request && hs.client_certificate) {
    using launcher = orv::hidden::background_work_launcher<signature>;
    // Signs in the background over a copy of the transcript as it stands now. The rest of the
    // flight waits in outgoing until the completion sends it; the timeout of the connecting state
    // keeps running.
    hs.signature_work = launcher::start(
        [request = std::move(hs.request), certificate = hs.client_certificate, messages = hs.messages]() {
          signature made;
          made.version = request->version;
          sign_handshake_messages(*certificate, made, request->version, request->signature_algorithms.ref(),
                                  messages);
          return made;
        },
        ORV_HERE);
    hs.signature_work->set_completion(make_fun_message(ORV_HERE, [this] { send_change_cipher_spec_and_finished(); }));
    return;
  }
  send_change_cipher_spec_and_finished();
}

// Completes the client's flight and sends it. It is reached directly or as the completion of the
// signature work, so the state is tested again.
void engine::send_change_cipher_spec_and_finished() {
  if (state_ != state_code::connecting || !context_) return;
  handshake_context& hs = *context_;
  const u32 epoch = record_.write_epoch();
  if (hs.signature_work) {
    signature made;
    made.version = record_.core().record_version();
    if (hs.signature_work->completed() && hs.signature_work->result().has_value()) {
      made = *hs.signature_work->result();
    }
    hs.signature_work.reset();
    array<u8> body;
    handshake_codec::write_digitally_signed(made, body);
    // Sent under the old epoch and added to the transcript, so the Finished below covers it.
    send_message(type_certificate_verify, body.ref(), epoch);
  }
  // Not a handshake message: it takes no sequence number and stays out of the transcript.
  flight_record change;
  change.content_type = content_change_cipher_spec;
  change.epoch = epoch;
  change.fragment.push_back(1);
  hs.outgoing.push_back(std::move(change));
  u8 verify_data[12];
  // Computed before send_message() adds the Finished itself, because the client's hash covers just
  // the messages before it.
  compute_client_finished(hs.messages, parameters_, verify_data);
  // The first message under the new keys, hence the next epoch. Adding it to the transcript
  // matters too, since the server's Finished covers it.
  send_message(type_finished, array_const_ref<u8>(verify_data, 12), epoch + 1);
  // The flight is pushed as a whole, certificate to Finished; the state stays connecting until the
  // server's Finished arrives.
  transport_.flights_to_send.push(std::move(hs.outgoing));
  hs.outgoing.clear();
  flush();
}

// Accepts exactly a change of cipher followed by the Finished, whose verify data is 12 bytes long.
void engine::handle_server_finished(handshake::flight& received) {
  if (received.size() != 2 || received[0].content_type != content_change_cipher_spec) {
    return fail(fatal(alert_description::internal_error), ORV_HERE);
  }
  array_const_ref<u8> body;
  if (!handshake_message::body_of(received[1], type_finished, body) || body.size() != 12) {
    return fail(fatal(alert_description::decode_error), ORV_HERE);
  }
  // RFC 5246 section 7.4.9: verify data that does not match is
  // decrypt_error; the comparison takes the same time wherever it differs.
  if (!check_server_finished(context_->messages, parameters_, body)) {
    return fail(fatal(alert_description::decrypt_error), ORV_HERE);
  }
  // This drops the context, so nothing after it may use the transcript or the hello.
  set_state(state_code::connected);
}

}  // namespace orv::protocol::tls::client

#include "Rtp_NetworkDtls.h"

#include <cstring>
#include <utility>

#include "orv_format.h"
#include "orv_hash_computer.h"
#include "orv_incident.h"
#include "orv_pem.h"
#include "orv_sdp_file.h"
#include "orv_srtp_profile.h"
#include "orv_tls_alert.h"
#include "orv_tls_prf.h"
#include "orv_tls_protocol.h"

namespace Rtp::Dtls::Error {
namespace {

class DtlsDomain final : public orv::error_domain {
 public:
  constexpr DtlsDomain() = default;
  orv::string_const_ref name() const noexcept override { return "DTLS"; }
  orv::string& code_text(orv::string& out, orv::i32 code) const override {
    static constexpr const char* texts[] = {"None", "Missing Private Certificate", "Certificate Fingerprint Mismatch",
                                            "Bad Srtp Profile", "Dtls Error"};
    out.append(code >= 0 && code <= 4 ? texts[code] : "Unknown Error Code");
    return out;
  }
};

}  // namespace

const orv::error_domain& domain() noexcept {
  static const DtlsDomain instance;
  return instance;
}

}  // namespace Rtp::Dtls::Error

namespace Rtp::Private {

namespace tls = orv::protocol::tls;
using orv::array;
using orv::i32;

namespace {

using ClientState = tls::dtls_srtp_client::state_code;
using ServerState = tls::server2::state_code;

// "1.0", "1.1", "1.2" (the settings' TLS numbering); anything else is {3, 3}.
tls::protocol_version parseVersion(const orv::string& text) {
  if (orv::string::compare(text, "1.0") == 0) return tls::tls_1_0;
  if (orv::string::compare(text, "1.1") == 0) return tls::tls_1_1;
  return tls::tls_1_2;
}

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

NetworkDtls::EngineOptions NetworkDtls::buildOptions(const struct Rtp::Settings::Srtp::Dtls& dtls,
                                                     const tls::private_certificate& certificate) {
  EngineOptions out;
  const tls::protocol_version lowest = tls::tls_1_1;  // DTLS 1.0
  if (!dtls.TlsOptions.MinVersion.empty()) out.minVersion = parseVersion(dtls.TlsOptions.MinVersion);
  if (!dtls.TlsOptions.MaxVersion.empty()) out.maxVersion = parseVersion(dtls.TlsOptions.MaxVersion);
  if (out.minVersion < lowest) out.minVersion = lowest;
  if (out.maxVersion < lowest) out.maxVersion = lowest;
  for (const Rtp::Settings::Choice& choice : dtls.TlsOptions.EllipticCurves) {
    tls::named_curve curve{};
    if (choice.enabled && tls::named_curve_from_name(choice.identifier, curve)) out.curves.push_back(curve);
  }
  for (const Rtp::Settings::Choice& choice : dtls.TlsOptions.CipherSuites) {
    tls::cipher_suite suite{};
    if (!choice.enabled || !tls::cipher_suite_from_name(choice.identifier, suite)) continue;
    const tls::cipher_suite_parameters p = tls::find_cipher_suite(suite, tls::tls_1_2);
    using kx = tls::key_exchange_algorithm;
    if (p.cipher == tls::cipher_algorithm::rc4_128) continue;
    const bool ecdhe = p.key_exchange == kx::ecdhe_rsa || p.key_exchange == kx::ecdhe_ecdsa;
    if (ecdhe && out.curves.empty()) continue;
    if (certificate.is_rsa() && p.key_exchange == kx::ecdhe_ecdsa) continue;
    if (certificate.is_ecdsa() &&
        (p.key_exchange == kx::rsa || p.key_exchange == kx::dhe_rsa || p.key_exchange == kx::ecdhe_rsa)) {
      continue;
    }
    out.suites.push_back(suite);
  }
  for (const Rtp::Settings::Choice& choice : dtls.CipherSuites) {
    orv::protocol::srtp::crypto_suite suite = 0;
    if (!choice.enabled ||
        !orv::protocol::srtp::crypto_suite_from_name(
            orv::array_const_ref<char>(choice.identifier.data(), choice.identifier.size()), suite)) {
      continue;
    }
    switch (suite) {
      case 1: out.profiles.push_back(0x0001); break;
      case 2: out.profiles.push_back(0x0002); break;
      case 7: out.profiles.push_back(0x0007); break;
      case 8: out.profiles.push_back(0x0008); break;
      default: break;  // counter mode with AES-192/256 has no DTLS profile
    }
  }
  if (dtls.TlsOptions.MinRsaModulusSizeInBits != 0) out.minRsaBits = dtls.TlsOptions.MinRsaModulusSizeInBits;
  if (dtls.TlsOptions.MinDhModulusSizeInBits != 0) out.minDhBits = dtls.TlsOptions.MinDhModulusSizeInBits;
  return out;
}

// ---------------------------------------------------------------------------
// DtlsEndpoint

bool NetworkDtls::DtlsEndpoint::connected() const noexcept {
  if (server && serverState == static_cast<u32>(ServerState::connected) && server->state() == ServerState::connected) {
    return true;
  }
  return client && clientState == static_cast<u32>(ClientState::connected) && client->state() == ClientState::connected;
}

void NetworkDtls::DtlsEndpoint::reset() {
  server.reset();
  client.reset();
  serverState = 0;
  clientState = 0;
  profiles.clear();
  mki.clear();
  outgoing.items.clear();
  received.items.clear();
  incoming.cancelListener();
  incoming.drain();
  working = QueueRing<array<u8>>();
}

// ---------------------------------------------------------------------------
// NetworkDtls

NetworkDtls::NetworkDtls(const Owner& owner) : owner_(owner) {
  if (owner_.stream != nullptr) logName_.append(owner_.stream->name);
  logName_.append(orv::format("Dtls[%{X}]", static_cast<orv::u64>(reinterpret_cast<std::uintptr_t>(this))));
  // Our certificate comes from the settings only (RFC 5763 section 5: the
  // fingerprint in our SDP must be this certificate's).
  if (owner_.settings == nullptr) return;
  const array<Rtp::Settings::PemBlock>& blocks = owner_.settings->Dtls.Certificate;
  bool hasCertificate = false;
  array<orv::public_key_cryptography::pem::item> items;
  for (const Rtp::Settings::PemBlock& block : blocks) {
    if (orv::string::equals_nocase(block.label, "CERTIFICATE")) hasCertificate = true;
    orv::public_key_cryptography::pem::item item;
    item.label = block.label;
    item.data.append(block.der.ref());
    items.push_back(std::move(item));
  }
  if (!hasCertificate) return;
  auto made = orv::make_shared<tls::private_certificate>();
  made->load(items.ref());
  if (!made->is_valid()) return;
  // RFC 8122 section 5: SHA-256, the hash every peer must understand.
  orv::hash::computer digest(orv::hash::algorithm::sha256);
  digest.put(made->chain()[0].ref());
  localFingerprint_ = orv::sdp::make_fingerprint(orv::hash::algorithm::sha256, digest.finish());
  privateCertificate_ = std::move(made);
}

NetworkDtls::~NetworkDtls() {
  stateNotifier_.cancel();
  rtp_.reset();
  rtcp_.reset();
}

orv::string_const_ref NetworkDtls::stateText(u32 value) noexcept {
  static constexpr const char* texts[] = {"Inactive", "Passive", "Key Exchange in Progress", "Finished", "Error"};
  return value <= 4 ? texts[value] : "!!!";
}

orv::string_const_ref NetworkDtls::modeText(u32 value) noexcept {
  static constexpr const char* texts[] = {"Unspecified", "Active", "Passive"};
  return value <= 2 ? texts[value] : "!!!";
}

NetworkDtls::State NetworkDtls::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

NetworkDtls::Mode NetworkDtls::currentMode() const noexcept {
  if (rtp_.client) return Mode::Active;
  if (rtp_.server) return Mode::Passive;
  return Mode::Unspecified;
}

void NetworkDtls::errors(orv::error_stack& out) const {
  {
    std::lock_guard<std::mutex> hold(lock_);
    out.append(errors_.entries());
  }
  for (const DtlsEndpoint* e : {&rtp_, &rtcp_}) {
    if (e->client) e->client->append_errors(out);
    if (e->server) out.append(e->server->errors().entries());
  }
}

void NetworkDtls::setStateListener(orv::auto_ptr<orv::message>&& listener) {
  stateNotifier_.set_pending(std::move(listener));
}

u64 NetworkDtls::droppedDatagrams() const { return rtp_.incoming.dropped() + rtcp_.incoming.dropped(); }

NetworkDtls& NetworkDtls::start(Mode desired, const orv::sdp::fingerprint& theirs) {
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkDtls::start");
    log.set_attribute("State", stateText(static_cast<u32>(state())));
    log.set_attribute("Desired Mode", modeText(static_cast<u32>(desired)));
    log.set_attribute("Their Fingerprint (SDP)", orv::format("%{}:%{}", theirs.hash_function, theirs.value));
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::Inactive && state_ != State::Passive) return *this;
  }
  rtp_.reset();
  rtcp_.reset();
  theirFingerprint_ = theirs;
  if (!privateCertificate_) {
    setError(Dtls::Error::MissingPrivateCertificate, ORV_HERE);
    return *this;
  }
  const bool mux = owner_.rtcpMux ? owner_.rtcpMux() : false;
  const bool asClient = desired == Mode::Active;
  {
    std::lock_guard<std::mutex> hold(lock_);
    setState(asClient ? State::KeyExchangeInProgress : State::Passive);
  }
  startEndpoint(Rtp, asClient);
  if (!mux) startEndpoint(Rtcp, asClient);
  return *this;
}

void NetworkDtls::reset() {
  stateNotifier_.cancel();
  std::lock_guard<std::mutex> hold(lock_);
  setState(State::Inactive);
}

void NetworkDtls::setState(State next) {
  if (state_ == next) return;
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkDtls::setState");
    log.set_attribute("State", stateText(static_cast<u32>(state_)));
    log.set_attribute("Next State", stateText(static_cast<u32>(next)));
    if (next == State::Error) {
      orv::error_stack all;
      all.append(errors_.entries());
      for (const DtlsEndpoint* e : {&rtp_, &rtcp_}) {
        if (e->client) e->client->append_errors(all);
        if (e->server) all.append(e->server->errors().entries());
      }
      orv::string text;
      log.set_attribute("Error", all.format(text));
    }
  }
  state_ = next;
  stateNotifier_.post();
  if (next == State::Inactive) {
    errors_ = orv::error_stack();
    rtp_.reset();
    rtcp_.reset();
  }
}

void NetworkDtls::setError(Dtls::Error::Code code, const orv::location& where) {
  std::lock_guard<std::mutex> hold(lock_);
  setErrorLocked(code, where);
}

void NetworkDtls::setErrorLocked(Dtls::Error::Code code, const orv::location& where) {
  if (state_ == State::Error) return;
  errors_.add(Dtls::Error::domain(), code, where);
  setState(State::Error);
}

// ---------------------------------------------------------------------------
// Datagrams from the media sockets

bool NetworkDtls::isDtlsRecord(const u8* data, u32 length) noexcept {
  if (data == nullptr || length < 13) return false;
  if (data[0] < 20 || data[0] > 23) return false;
  // DTLS 1.0 (0xFEFF) reads as {3, 2}, DTLS 1.2 (0xFEFD) as {3, 3}.
  if (data[1] != 0xFE || (data[2] != 0xFF && data[2] != 0xFD)) return false;
  const u32 recordLength = static_cast<u32>(data[11]) << 8 | data[12];
  return recordLength <= length - 13;
}

bool NetworkDtls::takeRtpDatagram(const u8* data, u32 length) { return takeDatagram(Rtp, data, length); }

bool NetworkDtls::takeRtcpDatagram(const u8* data, u32 length) { return takeDatagram(Rtcp, data, length); }

bool NetworkDtls::takeDatagram(Component component, const u8* data, u32 length) {
  if (!isDtlsRecord(data, length)) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ == State::Inactive || state_ == State::Error) return true;
  }
  array<u8> copy;
  copy.append(orv::array_const_ref<u8>(data, static_cast<i32>(length)));
  endpoint(component).incomingSink.privateWrite(std::move(copy));
  return true;
}

// ---------------------------------------------------------------------------
// Endpoints

void NetworkDtls::startEndpoint(Component component, bool asClient) {
  DtlsEndpoint& e = endpoint(component);
  const EngineOptions options = buildOptions(owner_.settings->Dtls, *privateCertificate_);
  e.outgoing.on_push = [this, component] { transportOutgoing(component); };
  e.incoming.setListener(orv::make_auto<FunctionMessage>([this, component] { transportIncoming(component); }));
  if (asClient) {
    e.client = orv::make_auto<tls::dtls_srtp_client>();
    e.client->set_network_output(&e.outgoing);
    e.client->set_application_input(&e.received);
    armClientState(component);
    tls::dtls_srtp_client::options settings;
    settings.min_version = options.minVersion;
    settings.max_version = options.maxVersion;
    settings.cipher_suites = options.suites;
    settings.named_curves = options.curves;
    settings.srtp_profiles = options.profiles;
    settings.certificate = privateCertificate_;
    settings.min_rsa_modulus_bits = options.minRsaBits;
    settings.min_dh_prime_bits = options.minDhBits;
    // The server is judged by its certificate's fingerprint alone
    // (RFC 5763 section 5); a mismatch ends the handshake with
    // bad_certificate, sent by the engine.
    settings.accept_server = [this](const array<array<u8>>& chain) {
      const bool match = fingerprintMatches(theirFingerprint_, chain);
      if (!match) setError(Dtls::Error::CertificateFingerprintMismatch, ORV_HERE);
      return match;
    };
    e.client->start(settings);
  } else {
    e.server = orv::make_auto<tls::server2>(tls::client::mode::datagram);
    e.server->network_output = &e.outgoing;
    e.server->application_input = &e.received;
    armServerState(component);
    tls::server2::options settings;
    settings.min_version = options.minVersion;
    settings.max_version = options.maxVersion;
    settings.cipher_suites = options.suites;
    settings.curves = options.curves;
    tls::server2::certificate_entry entry;
    entry.host_name = "*";
    entry.certificate = privateCertificate_;
    settings.certificates.push_back(std::move(entry));
    settings.request_client_certificate = true;
    settings.srtp_profiles = options.profiles;
    settings.min_rsa_modulus_bits = options.minRsaBits;
    settings.dh_modulus_bits = options.minDhBits;
    settings.max_client_response_time = 15000;
    e.server->start(settings);
  }
}

void NetworkDtls::armClientState(Component component) {
  DtlsEndpoint& e = endpoint(component);
  if (e.client) e.client->state_notifier.set_pending(orv::make_auto<FunctionMessage>([this, component] {
    clientStateChanged(component);
  }));
}

void NetworkDtls::armServerState(Component component) {
  DtlsEndpoint& e = endpoint(component);
  if (e.server) e.server->state_notifier.set_pending(orv::make_auto<FunctionMessage>([this, component] {
    serverStateChanged(component);
  }));
}

void NetworkDtls::clientStateChanged(Component component) {
  DtlsEndpoint& e = endpoint(component);
  if (!e.client) return;
  armClientState(component);
  const ClientState now = e.client->state();
  e.clientState = static_cast<u32>(now);
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkDtls::dtlsClientStateChanged");
    log.set_attribute("State", stateText(static_cast<u32>(state())));
    log.set_attribute("Channel", channelText(component));
    log.set_attribute("Client State", tls::client::engine::state_name(e.clientState));
  }
  switch (now) {
    case ClientState::waiting_for_server_hello_done:
      transportIncoming(component);
      break;
    case ClientState::connected:
      if (const tls::srtp_master_keys* keys = e.client->keys()) {
        e.profiles.clear();
        e.profiles.push_back(keys->profile);
      }
      dtlsConnected();
      break;
    case ClientState::disconnected:  // a close after Finished is the normal end
      if (state() != State::Finished) setError(Dtls::Error::DtlsError, ORV_HERE);
      break;
    case ClientState::error:
      setError(Dtls::Error::DtlsError, ORV_HERE);
      break;
    default:
      break;
  }
}

void NetworkDtls::serverStateChanged(Component component) {
  DtlsEndpoint& e = endpoint(component);
  if (!e.server) return;
  armServerState(component);
  const ServerState now = e.server->state();
  e.serverState = static_cast<u32>(now);
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkDtls::dtlsServerStateChanged");
    log.set_attribute("State", stateText(static_cast<u32>(state())));
    log.set_attribute("Channel", channelText(component));
    log.set_attribute("Server State", tls::server2::state_name(e.serverState));
  }
  switch (now) {
    case ServerState::waiting_for_client_hello:
      transportIncoming(component);
      break;
    case ServerState::waiting_for_client_finished: {
      std::lock_guard<std::mutex> hold(lock_);
      if (state_ == State::Passive) setState(State::KeyExchangeInProgress);
      break;
    }
    case ServerState::received_client_finished: {
      const array<array<u8>>* chain = e.server->client_certificate_chain();
      if (chain == nullptr || !fingerprintMatches(theirFingerprint_, *chain)) {
        e.server->abort_handshake(tls::alert{tls::alert::fatal, tls::alert_description::bad_certificate}, ORV_HERE,
                                  "The client certificate does not have the SDP fingerprint.");
        setError(Dtls::Error::CertificateFingerprintMismatch, ORV_HERE);
        break;
      }
      if (const tls::hello::server_hello* hello = e.server->negotiated_parameters()) {
        e.profiles = hello->extensions.use_srtp.profiles;
        e.mki = hello->extensions.use_srtp.mki;
      }
      e.server->finish_handshake();
      break;
    }
    case ServerState::connected:
      dtlsConnected();
      break;
    case ServerState::disconnected:  // a close after Finished is the normal end
      if (state() != State::Finished) setError(Dtls::Error::DtlsError, ORV_HERE);
      break;
    case ServerState::error:
      setError(Dtls::Error::DtlsError, ORV_HERE);
      break;
    default:
      break;
  }
}

orv::string_const_ref NetworkDtls::channelText(Component component) noexcept {
  return component == Rtp ? "Rtp" : "Rtcp";
}

void NetworkDtls::logEngineState(orv::incident::hidden::log& log, Component component) {
  DtlsEndpoint& e = endpoint(component);
  log.set_attribute("Channel", channelText(component));
  if (e.client) {
    log.set_attribute("Client State", tls::client::engine::state_name(static_cast<u32>(e.client->state())));
  } else if (e.server) {
    log.set_attribute("Server State", tls::server2::state_name(static_cast<u32>(e.server->state())));
  }
}

void NetworkDtls::transportIncoming(Component component) {
  DtlsEndpoint& e = endpoint(component);
  e.incoming.take(e.working);
  orv::pipe<array<u8>>* input = e.client ? &e.client->network_input() : e.server ? &e.server->network_input : nullptr;
  bool any = false;
  while (!e.working.empty()) {
    if (input != nullptr) {
      input->push(std::move(e.working.front()));
      any = true;
    }
    e.working.pop();
  }
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("\nReceived DTLS packets.");
    logEngineState(log, component);
    log.set_attribute("Incoming Packet Count", orv::format("%{}", input != nullptr ? input->items.size() : 0));
  }
  e.incoming.setListener(orv::make_auto<FunctionMessage>([this, component] { transportIncoming(component); }));
  if (any) input->notify();
}

void NetworkDtls::transportOutgoing(Component component) {
  DtlsEndpoint& e = endpoint(component);
  UdpSocket* socket = component == Rtp ? owner_.rtpSocket : owner_.rtcpSocket;
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("\nSending DTLS packets.");
    logEngineState(log, component);
    log.set_attribute("Outgoing Packet Count", orv::format("%{}", e.outgoing.items.size()));
  }
  while (!e.outgoing.items.empty()) {
    const array<u8> datagram = e.outgoing.items.take();
    if (socket != nullptr) socket->send(datagram.data(), static_cast<u32>(datagram.size()));
  }
}

// ---------------------------------------------------------------------------
// Fingerprint and keys

bool NetworkDtls::fingerprintMatches(const orv::sdp::fingerprint& theirs, const array<array<u8>>& chain) {
  if (chain.empty()) return false;
  const orv::hash::algorithm id = orv::sdp::hash_id(theirs.hash_function);
  if (id == orv::hash::algorithm::unspecified) return false;
  orv::hash::computer hash(id);
  hash.put(chain[0].ref());
  const orv::array_const_ref<u8> digest = hash.finish();
  // RFC 8122 section 5 writes upper-case digits, but hexadecimal is
  // case-insensitive: compare the decoded bytes.
  const orv::string& value = theirs.value;
  if (value.size() != 2 * digest.size()) return false;
  bool match = true;
  for (i32 i = 0; i < digest.size(); ++i) {
    const int high = hexDigit(value[2 * i]);
    const int low = hexDigit(value[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    if (static_cast<u8>(high << 4 | low) != digest[i]) match = false;
  }
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkDtls::verifyTheirFingerprint (exit)");
    const orv::sdp::fingerprint ours = orv::sdp::make_fingerprint(id, digest);
    log.set_attribute("Their Fingerprint (DTLS)", orv::format("%{}:%{}", ours.hash_function, ours.value));
    log.set_attribute("Their Fingerprint (SDP)", orv::format("%{}:%{}", theirs.hash_function, theirs.value));
    log.set_attribute("Their Fingerprints Match", match ? "Yes" : "No");
  }
  return match;
}

bool NetworkDtls::exportKeys(DtlsEndpoint& e, NetworkSrtp::Keys& keys) {
  const orv::protocol::srtp::parameters sizes = orv::protocol::srtp::crypto_suite_parameters(keys.profile);
  const i32 keyLength = static_cast<i32>(sizes.master_key_length);
  const i32 saltLength = static_cast<i32>(sizes.master_salt_length);
  array<u8> clientKey, serverKey, clientSalt, serverSalt;
  if (e.client) {
    const tls::srtp_master_keys* exported = e.client->keys();
    if (exported == nullptr || exported->client_write_key.size() != keyLength ||
        exported->client_write_salt.size() != saltLength) {
      return false;
    }
    keys.localMasterKey = exported->client_write_key;
    keys.localMasterSalt = exported->client_write_salt;
    keys.remoteMasterKey = exported->server_write_key;
    keys.remoteMasterSalt = exported->server_write_salt;
    return true;
  }
  if (!e.server) return false;
  clientKey.resize(keyLength);
  serverKey.resize(keyLength);
  clientSalt.resize(saltLength);
  serverSalt.resize(saltLength);
  // RFC 5764 section 4.2: client key, server key, client salt, server salt.
  orv::array_ref<u8> outputs[] = {clientKey.ref(), serverKey.ref(), clientSalt.ref(), serverSalt.ref()};
  tls::keying_material_exporter(e.server->parameters())
      .export_keying_material(outputs, orv::array_const_ref<u8>(reinterpret_cast<const u8*>(tls::dtls_srtp_exporter_label),
                                                                sizeof tls::dtls_srtp_exporter_label - 1));
  keys.localMasterKey = std::move(serverKey);
  keys.localMasterSalt = std::move(serverSalt);
  keys.remoteMasterKey = std::move(clientKey);
  keys.remoteMasterSalt = std::move(clientSalt);
  return true;
}

void NetworkDtls::dtlsConnected() {
  if (auto log = orv::incident::debug(ORV_HERE)) {
    log.append_message("Rtp::Private::NetworkDtls::dtlsConnected");
    log.set_attribute("State", stateText(static_cast<u32>(state())));
  }
  if (state() == State::Finished || state() == State::Error) return;
  if (!rtp_.connected()) return;
  if (rtcp_.hasEngine() && !rtcp_.connected()) return;
  if (rtp_.profiles.size() != 1 ||
      (rtcp_.hasEngine() && (rtcp_.profiles.size() != 1 || rtcp_.profiles[0] != rtp_.profiles[0]))) {
    setError(Dtls::Error::BadSrtpProfile, ORV_HERE);
    return;
  }
  orv::protocol::srtp::crypto_suite suite = 0;
  if (!tls::srtp_suite_of_profile(rtp_.profiles[0], suite)) {
    setError(Dtls::Error::BadSrtpProfile, ORV_HERE);
    return;
  }
  std::unique_ptr<NetworkSrtp::Keys> rtpKeys = NetworkSrtp::Keys::forProfile(suite);
  std::unique_ptr<NetworkSrtp::Keys> rtcpKeys;
  if (!rtpKeys || !exportKeys(rtp_, *rtpKeys)) {
    setError(Dtls::Error::BadSrtpProfile, ORV_HERE);
    return;
  }
  if (rtcp_.hasEngine()) {
    rtcpKeys = NetworkSrtp::Keys::forProfile(suite);
    if (!rtcpKeys || !exportKeys(rtcp_, *rtcpKeys)) {
      setError(Dtls::Error::BadSrtpProfile, ORV_HERE);
      return;
    }
  }
  if (StreamSharedState* stream = owner_.stream) {
    std::lock_guard<RankedMutex> hold(stream->lock);
    if (securityKindRank(stream->security.kind) > securityKindRank(SecurityKind::Dtls)) {
      if (auto log = orv::incident::debug(ORV_HERE)) {
        log.append_message("\nIntentionally NOT switching to DTLS based SRTP keys.");
        log.set_attribute("Reason",
                      orv::format("The currently used key exchange algorithm (%{}) is of higher rank than DTLS.",
                                  securityKindText(stream->security.kind)));
      }
    } else {
      stream->security.reset();
      stream->security.state = 2;
      stream->security.kind = SecurityKind::Dtls;
      orv::string description;
      const orv::array_const_ref<char> name = orv::protocol::srtp::crypto_suite_name(suite);
      description.append(orv::string_const_ref(name.data(), name.size()));
      description.append(", DTLS");
      stream->security.incomingDescription = description;
      stream->security.outgoingDescription = description;
      stream->srtp = std::make_unique<NetworkSrtp>(stream->name, std::move(rtpKeys), std::move(rtcpKeys),
                                                   owner_.settings->IgnoreRfc7714Errata4938);
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  setState(State::Finished);
}

}  // namespace Rtp::Private

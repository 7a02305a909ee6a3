#include "orv_dtls_srtp_client.h"

#include "orv_incident.h"
#include "orv_tls_prf.h"

namespace orv::protocol::tls {

bool srtp_suite_of_profile(u16 profile, srtp::crypto_suite& out) noexcept {
  // Written out rather than relying on the suite ids being equal to the
  // profile numbers.
  switch (profile) {
    case 0x0001:  // SRTP_AES128_CM_HMAC_SHA1_80
      out = srtp::suites::aes_cm_128_hmac_sha1_80;
      return true;
    case 0x0002:  // SRTP_AES128_CM_HMAC_SHA1_32
      out = srtp::suites::aes_cm_128_hmac_sha1_32;
      return true;
    case 0x0007:  // SRTP_AEAD_AES_128_GCM
      out = srtp::suites::aead_aes_128_gcm;
      return true;
    case 0x0008:  // SRTP_AEAD_AES_256_GCM
      out = srtp::suites::aead_aes_256_gcm;
      return true;
    default:
      return false;
  }
}

dtls_srtp_client::dtls_srtp_client(shared_ptr<message::dispatcher> dispatcher)
    : state_notifier(dispatcher), engine_(client::mode::datagram, dispatcher) {}

dtls_srtp_client::~dtls_srtp_client() { engine_.state_notifier.cancel(); }

void dtls_srtp_client::start(const options& settings) {
  if (engine_.state() != state_code::not_started) return;
  client::options offered;
  offered.min_version = settings.min_version;
  offered.max_version = settings.max_version;
  offered.cipher_suites = settings.cipher_suites;
  offered.named_curves = settings.named_curves;
  offered.srtp_profiles = settings.srtp_profiles;
  offered.srtp_mki = settings.srtp_mki;
  offered.alpn_protocols = settings.alpn_protocols;
  offered.min_rsa_modulus_bits = settings.min_rsa_modulus_bits;
  offered.min_dh_prime_bits = settings.min_dh_prime_bits;
  accept_server_ = settings.accept_server;
  certificate_ = settings.certificate;
  engine_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { engine_state_changed(); }));
  engine_.start(offered);
  engine_state_changed();
}

void dtls_srtp_client::close() {
  engine_.close();
  engine_state_changed();
}

void dtls_srtp_client::append_errors(error_stack& out) const {
  out.append(engine_.errors().entries());
  out.append(errors_.entries());
}

void dtls_srtp_client::engine_state_changed() {
  engine_.state_notifier.set_pending(make_fun_message(ORV_HERE, [this] { engine_state_changed(); }));
  const state_code now = engine_.state();
  if (now == seen_) return;
  seen_ = now;
  if (now == state_code::received_server_hello_done) judge_server();
  if (now == state_code::connected) derive_keys();
  state_notifier.post();
  // Judging the server may have moved the engine on (to Error) at once.
  if (engine_.state() != seen_) engine_state_changed();
}

void dtls_srtp_client::judge_server() {
  const hello::server_hello* answer = engine_.server_hello();
  const array<array<u8>>* chain = engine_.server_certificates();
  if (answer == nullptr || chain == nullptr || !accept_server_ || !accept_server_(*chain)) {
    engine_.send_alert(alert{alert::fatal, alert_description::bad_certificate}, ORV_HERE,
                       "The server certificate was refused.");
    return;
  }
  // The engine has checked the answer against the offer already.
  profile_ = answer->extensions.use_srtp.profiles.empty() ? 0 : answer->extensions.use_srtp.profiles[0];
  alpn_ = answer->extensions.alpn_protocols.empty() ? array<u8>() : answer->extensions.alpn_protocols[0];
  if (certificate_ && engine_.certificate_request() != nullptr) engine_.set_client_certificate(certificate_);
  engine_.continue_handshake();
}

void dtls_srtp_client::derive_keys() {
  srtp::crypto_suite suite = 0;
  if (profile_ == 0 || !srtp_suite_of_profile(profile_, suite)) {
    static constexpr char note[] = "The server did not answer use_srtp: no SRTP keys.";
    errors_.add(generic_error::domain(), generic_error::protocol_error, ORV_HERE, note);
    if (auto log = incident::warning(ORV_HERE)) log.append_message(note);
    return;
  }
  const srtp::parameters sizes = srtp::crypto_suite_parameters(suite);
  auto made = make_auto<srtp_master_keys>();
  made->profile = profile_;
  made->suite = suite;
  const i32 key = static_cast<i32>(sizes.master_key_length);
  const i32 salt = static_cast<i32>(sizes.master_salt_length);
  made->client_write_key.resize(key);
  made->server_write_key.resize(key);
  made->client_write_salt.resize(salt);
  made->server_write_salt.resize(salt);
  array_ref<u8> outputs[] = {made->client_write_key.ref(), made->server_write_key.ref(), made->client_write_salt.ref(),
                             made->server_write_salt.ref()};
  keying_material_exporter(engine_.parameters())
      .export_keying_material(outputs, array_const_ref<u8>(reinterpret_cast<const u8*>(dtls_srtp_exporter_label),
                                                           sizeof dtls_srtp_exporter_label - 1));
  keys_ = std::move(made);
}

}  // namespace orv::protocol::tls

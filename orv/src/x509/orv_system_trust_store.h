// orv_system_trust_store.h: the operating system's fallback verifier. On
// Linux there is no system chain engine to ask, so the fallback is this
// system's own chain verifier (orv_x509_verify.h) over the CA bundle that
// Debian's ca-certificates package installs, with the same host checks.
//
// load_trust_bundle() fills a store from a PEM file: every "CERTIFICATE" and
// "TRUSTED CERTIFICATE" item (labels compared without regard to case) that
// parses is added; others are skipped.
//
// Owns: system_verifier owns its certificate store.
// Thread: thread-compatible (one verifier per thread, or the caller's lock).
// Errors: a bundle that cannot be read loads nothing; verify() then rejects.
#pragma once

#include "orv_certificate_store.h"
#include "orv_pem.h"
#include "orv_string.h"
#include "orv_x509_verify.h"

namespace orv::public_key_cryptography {

inline constexpr const char default_system_trust_bundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Adds the certificates of decoded PEM items to a store; the number added.
i32 add_pem_certificates(certificate_store::store& target, const pem::binary_data& items);
// Reads the PEM file at `path` into the store; -1 when it cannot be read,
// otherwise the number of certificates added.
i32 load_trust_bundle(certificate_store::store& target, const char* path);

class system_verifier : noncopyable {
 public:
  // Loads the bundle at `bundle_path` (the Debian bundle by default) into
  // the store "Trusted Certificates".
  explicit system_verifier(const char* bundle_path = default_system_trust_bundle);

  // verify_certificate_chain() with this store as anchors and completion.
  bool verify(const network::address* target, array_const_ref<array_const_ref<u8>> received, const time::parts& at,
              const x509::verification_policy& policy = {}, string* reason = nullptr) const;
  i32 loaded() const noexcept { return loaded_; }
  const certificate_store& store() const noexcept { return store_; }

 private:
  certificate_store store_;
  i32 loaded_ = 0;
};

}  // namespace orv::public_key_cryptography

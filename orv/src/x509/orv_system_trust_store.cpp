// orv_system_trust_store.cpp: see orv_system_trust_store.h.
#include "orv_system_trust_store.h"

#include <cstdio>
#include <memory>

namespace orv::public_key_cryptography {

namespace {

// A bundle is a few hundred kilobytes; anything past 16 MB is not one.
constexpr long max_bundle_bytes = 16L * 1024 * 1024;

bool read_text_file(const char* path, string& out) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rb"), &std::fclose);
  if (!file) return false;
  char chunk[8192];
  long total = 0;
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    if (got == 0) break;
    total += static_cast<long>(got);
    if (total > max_bundle_bytes) return false;
    out.append(string_const_ref(chunk, static_cast<i32>(got)));
  }
  return std::ferror(file.get()) == 0;
}

}  // namespace

i32 add_pem_certificates(certificate_store::store& target, const pem::binary_data& items) {
  i32 added = 0;
  for (const pem::item& item : items.items) {
    if (!string::equals_nocase(item.label.ref(), "CERTIFICATE") &&
        !string::equals_nocase(item.label.ref(), "TRUSTED CERTIFICATE")) {
      continue;
    }
    if (target.add_der(item.data)) ++added;
  }
  return added;
}

i32 load_trust_bundle(certificate_store::store& target, const char* path) {
  string text;
  if (!read_text_file(path, text)) return -1;
  return add_pem_certificates(target, pem::decode(text));
}

system_verifier::system_verifier(const char* bundle_path) {
  loaded_ = load_trust_bundle(
      store_.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates)), bundle_path);
}

bool system_verifier::verify(const network::address* target, array_const_ref<array_const_ref<u8>> received,
                             const time::parts& at, const x509::verification_policy& policy, string* reason) const {
  const certificate_store::store* anchors[] = {store_.find_store(certificate_store::trusted_certificates)};
  x509::chain_verification request;
  request.target = target;
  request.received = received;
  request.completion = &store_;
  request.anchors = array_const_ref<const certificate_store::store*>(anchors, 1);
  request.at = at;
  request.policy = policy;
  return x509::verify_certificate_chain(request, reason);
}

}  // namespace orv::public_key_cryptography

// x509tool verify: the chain verifier on files, for tests and for people
// comparing it with `openssl verify`:
//
//   x509tool verify CHAIN.pem [--trust ROOTS.pem] [--untrusted FILE]
//                   [--host NAME | --ip ADDR] [--time UNIX_SECONDS]
//                   [--bundle PATH]
//
// CHAIN.pem holds the certificates a server would send, leaf first (PEM
// "CERTIFICATE" blocks). --trust names the trust anchors; without it the
// system bundle is used (--bundle, by default Debian's
// /etc/ssl/certs/ca-certificates.crt). --untrusted adds certificates that
// may complete the chain without being trusted. Without --host or --ip the
// server identity is not checked. Prints "accepted" or "rejected: <reason>".
// Exit status: 0 accepted, 1 rejected, 2 bad arguments or unreadable files.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orv_certificate_store.h"
#include "orv_net_address.h"
#include "orv_pem.h"
#include "orv_system_trust_store.h"
#include "orv_x509_verify.h"

using namespace orv;
using namespace orv::public_key_cryptography;

namespace {

int verify_usage() {
  std::fputs(
      "usage: x509tool verify CHAIN.pem [--trust ROOTS.pem] [--untrusted FILE] [--host NAME|--ip ADDR]"
      " [--time UNIX_SECONDS] [--bundle PATH]\n",
      stderr);
  return 2;
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

pem::binary_data pem_of(const std::string& text) {
  return pem::decode(string_const_ref(text.data(), static_cast<i32>(text.size())));
}

}  // namespace

int x509tool_verify(int argc, char** argv) {
  if (argc < 1) return verify_usage();
  std::string chain_path = argv[0];
  std::string trust_path;
  std::string untrusted_path;
  std::string bundle_path = default_system_trust_bundle;
  network::address target;
  bool has_target = false;
  time::parts at = time::parts::now();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return verify_usage();
    const char* value = argv[++i];
    if (option == "--trust") {
      trust_path = value;
    } else if (option == "--untrusted") {
      untrusted_path = value;
    } else if (option == "--bundle") {
      bundle_path = value;
    } else if (option == "--host") {
      target.host_name = string(value);
      has_target = true;
    } else if (option == "--ip") {
      target = network::address::parse(value, 0);
      if (!target.host_name.empty()) return verify_usage();
      has_target = true;
    } else if (option == "--time") {
      char* end = nullptr;
      const long long seconds = std::strtoll(value, &end, 10);
      if (end == value || *end != '\0') return verify_usage();
      at = time::parts(time::unix_timestamp64(seconds));
    } else {
      return verify_usage();
    }
  }

  std::string chain_text;
  if (!read_text(chain_path, chain_text)) {
    std::fprintf(stderr, "x509tool: cannot read %s\n", chain_path.c_str());
    return 2;
  }
  const pem::binary_data chain_items = pem_of(chain_text);
  std::vector<array_const_ref<u8>> received;
  for (const pem::item& item : chain_items.items) {
    if (string::equals_nocase(item.label.ref(), "CERTIFICATE")) received.push_back(item.data.ref());
  }

  certificate_store store;
  certificate_store::store& anchors =
      store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates));
  const std::string& anchors_path = trust_path.empty() ? bundle_path : trust_path;
  if (load_trust_bundle(anchors, anchors_path.c_str()) < 0) {
    std::fprintf(stderr, "x509tool: cannot read %s\n", anchors_path.c_str());
    return 2;
  }
  if (!untrusted_path.empty()) {
    std::string text;
    if (!read_text(untrusted_path, text)) {
      std::fprintf(stderr, "x509tool: cannot read %s\n", untrusted_path.c_str());
      return 2;
    }
    add_pem_certificates(store.get_or_create_store("Untrusted"), pem_of(text));
  }

  const certificate_store::store* anchor_list[] = {&anchors};
  x509::chain_verification request;
  request.target = has_target ? &target : nullptr;
  request.check_identity = has_target;
  request.received = array_const_ref<array_const_ref<u8>>(received.data(), static_cast<i32>(received.size()));
  request.completion = &store;
  request.anchors = array_const_ref<const certificate_store::store*>(anchor_list, 1);
  request.at = at;
  string reason;
  if (x509::verify_certificate_chain(request, &reason)) {
    std::puts("accepted");
    return 0;
  }
  std::printf("rejected: %.*s\n", static_cast<int>(reason.size()), reason.data());
  return 1;
}

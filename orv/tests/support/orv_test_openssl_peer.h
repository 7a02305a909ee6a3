// orv_test_openssl_peer.h: OpenSSL's libssl as the in-process peer of the
// TLS server's tests and benchmark (header only; the includer links
// OpenSSL::SSL and the tls folder):
// - `openssl_identity`: a fresh self-signed P-256 or RSA certificate with
//   its key, as libssl objects and as our private certificate (loaded from
//   the PEM openssl writes);
// - `openssl_endpoint`: a libssl connection on two memory BIOs, fed and
//   drained by the caller (DTLS: no MTU queries, 1400-byte records).
// Thread: the caller's; nothing is shared.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "orv_pem.h"
#include "orv_tls_public_key_cryptography.h"

namespace orv::testing_support {

struct openssl_identity {
  EVP_PKEY* key;
  X509* certificate = X509_new();
  shared_ptr<protocol::tls::private_certificate> ours = make_shared<protocol::tls::private_certificate>();

  // A P-256 key, or an RSA key of `rsa_bits` when that is not 0.
  explicit openssl_identity(const char* common_name, unsigned rsa_bits = 0)
      : key(rsa_bits != 0 ? EVP_RSA_gen(rsa_bits) : EVP_EC_gen("P-256")) {
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, key, EVP_sha256()) == 0) std::abort();
    // Ours loads the PEM that openssl writes, as a configured server would.
    BIO* pem = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(pem, certificate) != 1 || PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      std::abort();
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(pem, &text);
    const public_key_cryptography::pem::binary_data items =
        public_key_cryptography::pem::decode(string_const_ref(text, static_cast<i32>(length)));
    BIO_free(pem);
    ours->load(items.items.ref());
    if (!ours->is_valid()) std::abort();
  }
  ~openssl_identity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  openssl_identity(const openssl_identity&) = delete;
  openssl_identity& operator=(const openssl_identity&) = delete;
};

class openssl_endpoint {
 public:
  openssl_endpoint(SSL_CTX* context, bool client, bool datagram)
      : ssl_(SSL_new(context)), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())) {
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    if (datagram) {
      SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
      SSL_set_mtu(ssl_, 1400);
    }
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~openssl_endpoint() { SSL_free(ssl_); }
  openssl_endpoint(const openssl_endpoint&) = delete;
  openssl_endpoint& operator=(const openssl_endpoint&) = delete;

  SSL* ssl() { return ssl_; }
  // One handshake step; true once the handshake is complete.
  bool handshake() { return SSL_do_handshake(ssl_) == 1; }
  // What the endpoint wrote since the last call.
  std::vector<u8> take() {
    std::vector<u8> bytes(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void give(const std::vector<u8>& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

 private:
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

}  // namespace orv::testing_support

// orv_test_openssl_peer.h: OpenSSL's libssl as the in-process peer of the
// TLS server's tests and benchmark (header only; the includer links
// OpenSSL::SSL and the tls folder):
// - `openssl_identity`: a fresh self-signed P-256 certificate with its key,
//   as libssl objects and as our private certificate;
// - `openssl_endpoint`: a libssl connection on two memory BIOs, fed and
//   drained by the caller (DTLS: no MTU queries, 1400-byte records).
// Thread: the caller's; nothing is shared.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <vector>

#include "orv_ecc_key.h"
#include "orv_tls_public_key_cryptography.h"

namespace orv::testing_support {

struct openssl_identity {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  shared_ptr<protocol::tls::server_credentials> ours = make_shared<protocol::tls::server_credentials>();

  explicit openssl_identity(const char* common_name) {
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
    unsigned char* der = nullptr;
    const int der_size = i2d_X509(certificate, &der);
    array<array<u8>> chain;
    chain.push_back(array<u8>());
    chain[0].append(array_const_ref<u8>(der, der_size));
    OPENSSL_free(der);
    unsigned char* key_der = nullptr;
    const int key_size = i2d_PrivateKey(key, &key_der);  // RFC 5915 ECPrivateKey
    public_key_cryptography::ecc::private_key ec;
    asn1::input contents;
    if (!asn1::read_contents(asn1::tag_sequence, array_const_ref<u8>(key_der, key_size), contents, nullptr) ||
        !public_key_cryptography::ecc::decode_private_key(ec, contents)) {
      std::abort();
    }
    OPENSSL_free(key_der);
    ours->assign_ec(std::move(chain), std::move(ec));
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

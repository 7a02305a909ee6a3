// orv_certificate_store.h: the certificates the system trusts, grouped into
// named stores ("Trusted Certificates", "Trusted TLS Server Certificates",
// "TLS Client Certificates"), each certificate held once however many stores
// name it, and the completion of a received chain from them.
//
// Identity: a certificate is known by the SHA-256 of its whole DER
// (`certificate_key`). An older keying by the subject key identifier made
// two certificates with the same identifier one entry, so a certificate that
// copied a trusted root's identifier was taken for that root. The key
// identifiers now only help to find an issuer (extend_chain); whether a
// certificate is trusted is decided by its exact bytes.
//
// Records are shared by reference count: `count` is the number of stores
// whose key array holds the record's key; clear() deletes records whose
// count falls to 0.
//
// Owns: its records (certificate and DER) and stores.
// Thread: thread-compatible; the owner guards the whole object with one lock
//   for every whole operation (chain verification included), since chains
//   built by extend_chain point into the records.
// Errors: add_der() returns false for bytes that are not one certificate;
//   only exhausted memory throws.
#pragma once

#include <memory>

#include "orv_array.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_x509_certificate.h"

namespace orv::public_key_cryptography {

// The SHA-256 of a certificate's DER; keys sort as unsigned bytes.
struct certificate_key {
  u8 digest[32] = {};

  static certificate_key of(array_const_ref<u8> der);
  friend bool operator==(const certificate_key& a, const certificate_key& b) noexcept;
  friend bool operator<(const certificate_key& a, const certificate_key& b) noexcept;
};

struct certificate_record {
  u32 count = 0;
  x509::certificate certificate;
  buffer<u8> der;  // the certificate as written (its identity)
};

class certificate_store : noncopyable {
 public:
  enum kind : u32 {
    trusted_certificates = 0,
    trusted_tls_server_certificates = 1,
    tls_client_certificates = 2,
  };
  // "Trusted Certificates", "Trusted TLS Server Certificates", "TLS Client
  // Certificates"; "!!!" for any other kind.
  static const char* kind_name(u32 kind) noexcept;

  // The most certificates extend_chain() appends to a chain: real paths are
  // a few certificates long, and a store of cross-signed roots must not make
  // chain building walk the whole store.
  static constexpr i32 max_chain_extension = 8;

  class store : noncopyable {
   public:
    explicit store(certificate_store& owner) noexcept : owner_(&owner) {}

    // Takes the parsed certificate and its DER (the identity); returns the
    // key's index in this store. A certificate held already (by this or
    // another store) is not stored again.
    i32 add(x509::certificate&& parsed, array_const_ref<u8> der);
    // One DER Certificate element; false, nothing changed, when the bytes do
    // not parse as exactly one certificate.
    [[nodiscard]] bool add_der(array_const_ref<u8> der, i32* index = nullptr);
    // Removes every key; records no store holds any more are deleted.
    void clear();

    bool contains(const certificate_key& key) const noexcept;
    i32 size() const noexcept { return keys_.size(); }
    const array<certificate_key>& keys() const noexcept { return keys_; }
    const certificate_store& owner() const noexcept { return *owner_; }

   private:
    certificate_store* owner_;
    array<certificate_key> keys_;  // sorted
  };

  certificate_store() = default;
  ~certificate_store();

  // The store of that name, made empty when there is none.
  store& get_or_create_store(string_const_ref name);
  // The store named kind_name(kind); nullptr when nothing made it.
  store* find_store(u32 kind) noexcept;
  const store* find_store(u32 kind) const noexcept;

  // The record of a key; nullptr when no store holds it.
  const certificate_record* find(const certificate_key& key) const noexcept;
  i32 record_count() const noexcept { return records_.size(); }

  // Whether `candidate` qualifies as the issuer of `subject` for chain
  // building: by key identifier when both carry one (RFC 5280 4.2.1.1),
  // otherwise by name; a key identifier that differs still qualifies when
  // the authority key identifier names the candidate's issuer serial and
  // the names match.
  static bool may_have_issued(const x509::certificate& candidate, const x509::certificate& subject) noexcept;

  // The first record in key order that may have issued `subject`; nullptr
  // when none.
  const certificate_record* first_issuer(const x509::certificate& subject) const noexcept;

  // Appends issuers from all records to `chain` (leaf first, at least one
  // entry): repeatedly first_issuer() of the last certificate, until there
  // is none, it is already in the chain (same TBSCertificate bytes, so a
  // self-signed root adds nothing), or max_chain_extension certificates
  // were added. The pointers stay valid while the records do.
  void extend_chain(array<const x509::certificate*>& chain) const;

 private:
  friend class store;
  struct record_entry {
    certificate_key key;
    std::unique_ptr<certificate_record> record;
  };
  struct store_entry {
    string name;
    std::unique_ptr<store> value;
  };

  i32 record_index(const certificate_key& key) const noexcept;  // lower bound
  void purge();

  array<record_entry> records_;  // sorted by key
  array<store_entry> stores_;    // sorted by name
};

}  // namespace orv::public_key_cryptography

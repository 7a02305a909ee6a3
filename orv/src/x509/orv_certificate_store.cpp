// orv_certificate_store.cpp: see orv_certificate_store.h.
#include "orv_certificate_store.h"

#include <algorithm>
#include <cstring>

#include "orv_hash_computer.h"

namespace orv::public_key_cryptography {

namespace {

bool same_bytes(array_const_ref<u8> a, array_const_ref<u8> b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0);
}

}  // namespace

certificate_key certificate_key::of(array_const_ref<u8> der) {
  hash::computer sha256(hash::algorithm::sha256);
  sha256.put(der);
  const array_const_ref<u8> digest = sha256.finish();
  certificate_key key;
  std::memcpy(key.digest, digest.data(), sizeof key.digest);
  return key;
}

bool operator==(const certificate_key& a, const certificate_key& b) noexcept {
  return std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

bool operator<(const certificate_key& a, const certificate_key& b) noexcept {
  return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
}

const char* certificate_store::kind_name(u32 kind) noexcept {
  switch (kind) {
    case trusted_certificates:
      return "Trusted Certificates";
    case trusted_tls_server_certificates:
      return "Trusted TLS Server Certificates";
    case tls_client_certificates:
      return "TLS Client Certificates";
    default:
      return "!!!";
  }
}

certificate_store::~certificate_store() {
  for (store_entry& entry : stores_) {
    if (entry.value) entry.value->clear();
  }
}

i32 certificate_store::record_index(const certificate_key& key) const noexcept {
  const record_entry* found = std::lower_bound(records_.begin(), records_.end(), key,
                                               [](const record_entry& e, const certificate_key& k) { return e.key < k; });
  return static_cast<i32>(found - records_.begin());
}

const certificate_record* certificate_store::find(const certificate_key& key) const noexcept {
  const i32 at = record_index(key);
  if (at < records_.size() && records_[at].key == key) return records_[at].record.get();
  return nullptr;
}

void certificate_store::purge() {
  i32 kept = 0;
  for (i32 i = 0; i < records_.size(); ++i) {
    if (records_[i].record && records_[i].record->count == 0) continue;
    if (kept != i) records_[kept] = std::move(records_[i]);
    ++kept;
  }
  records_.pop_back_n(records_.size() - kept);
}

certificate_store::store& certificate_store::get_or_create_store(string_const_ref name) {
  const store_entry* found =
      std::lower_bound(stores_.begin(), stores_.end(), name, [](const store_entry& e, string_const_ref n) {
        return string_const_ref::compare(e.name.ref(), n) < 0;
      });
  const i32 at = static_cast<i32>(found - stores_.begin());
  if (at < stores_.size() && stores_[at].name.ref() == name) {
    if (!stores_[at].value) stores_[at].value = std::make_unique<store>(*this);
    return *stores_[at].value;
  }
  store_entry entry;
  entry.name = string(name);
  entry.value = std::make_unique<store>(*this);
  store& made = *entry.value;
  stores_.insert(at, std::move(entry));
  return made;
}

certificate_store::store* certificate_store::find_store(u32 kind) noexcept {
  const string_const_ref name(kind_name(kind));
  for (store_entry& entry : stores_) {
    if (entry.name.ref() == name) return entry.value.get();
  }
  return nullptr;
}

const certificate_store::store* certificate_store::find_store(u32 kind) const noexcept {
  return const_cast<certificate_store*>(this)->find_store(kind);
}

i32 certificate_store::store::add(x509::certificate&& parsed, array_const_ref<u8> der) {
  const certificate_key key = certificate_key::of(der);
  const certificate_key* found = std::lower_bound(keys_.begin(), keys_.end(), key);
  const i32 at = static_cast<i32>(found - keys_.begin());
  if (at < keys_.size() && keys_[at] == key) return at;
  keys_.reserve_more(1);
  const i32 record_at = owner_->record_index(key);
  certificate_record* record = nullptr;
  if (record_at < owner_->records_.size() && owner_->records_[record_at].key == key) {
    record = owner_->records_[record_at].record.get();
  } else {
    record_entry entry;
    entry.key = key;
    entry.record = std::make_unique<certificate_record>();
    entry.record->certificate = std::move(parsed);
    entry.record->der.assign(der);
    record = entry.record.get();
    owner_->records_.insert(record_at, std::move(entry));
  }
  ++record->count;
  keys_.insert(at, key);
  return at;
}

bool certificate_store::store::add_der(array_const_ref<u8> der, i32* index) {
  x509::certificate parsed;
  if (!parsed.parse_element(der)) return false;
  const i32 at = add(std::move(parsed), der);
  if (index != nullptr) *index = at;
  return true;
}

void certificate_store::store::clear() {
  for (i32 i = keys_.size(); i-- > 0;) {
    const i32 at = owner_->record_index(keys_[i]);
    if (at < owner_->records_.size() && owner_->records_[at].key == keys_[i] && owner_->records_[at].record) {
      --owner_->records_[at].record->count;
    }
    std::memset(keys_[i].digest, 0, sizeof keys_[i].digest);
  }
  keys_.clear();
  owner_->purge();
}

bool certificate_store::store::contains(const certificate_key& key) const noexcept {
  const certificate_key* found = std::lower_bound(keys_.begin(), keys_.end(), key);
  return found != keys_.end() && *found == key;
}

bool certificate_store::may_have_issued(const x509::certificate& candidate, const x509::certificate& subject) noexcept {
  const x509::extensions& issuer_extensions = candidate.tbs_certificate.extensions;
  const x509::extensions& subject_extensions = subject.tbs_certificate.extensions;
  const bool names_match = subject.tbs_certificate.issuer == candidate.tbs_certificate.subject;
  if (issuer_extensions.subject_key_identifier.has_value() && subject_extensions.authority_key_identifier.has_value()) {
    const x509::authority_key_identifier& authority = *subject_extensions.authority_key_identifier;
    if (!authority.key_identifier.empty() &&
        same_bytes(authority.key_identifier, issuer_extensions.subject_key_identifier->key_identifier)) {
      return names_match;
    }
    return !authority.serial_number.empty() &&
           same_bytes(authority.serial_number, candidate.tbs_certificate.serial_number) && names_match;
  }
  return names_match;
}

const certificate_record* certificate_store::first_issuer(const x509::certificate& subject) const noexcept {
  for (const record_entry& entry : records_) {
    if (entry.record && entry.record->count > 0 && may_have_issued(entry.record->certificate, subject)) {
      return entry.record.get();
    }
  }
  return nullptr;
}

void certificate_store::extend_chain(array<const x509::certificate*>& chain) const {
  for (i32 added = 0; added < max_chain_extension && !chain.empty(); ++added) {
    const x509::certificate& last = *chain.back();
    const certificate_record* issuer = first_issuer(last);
    if (issuer == nullptr) return;
    for (const x509::certificate* present : chain) {
      if (same_bytes(present->tbs_certificate_blob, issuer->certificate.tbs_certificate_blob)) return;
    }
    chain.push_back(&issuer->certificate);
  }
}

}  // namespace orv::public_key_cryptography

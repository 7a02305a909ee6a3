/*
 * Pairs a byte string with its cipher state, so that readers and assignments unlock the storage
 * first and lock it again afterwards.
 */
#include "orv_secret_bytes.h"

#include <utility>

namespace orv::hidden {

secret_bytes::secret_bytes() {
  protection_.lock(bytes_.ref());
}

secret_bytes::secret_bytes(secret_bytes&& other) noexcept
    : protection_(std::move(other.protection_)), bytes_(std::move(other.bytes_)) {}

secret_bytes::~secret_bytes() {
  protection_.unregister();
}

void secret_bytes::assign(array_const_ref<u8> plain) {
  buffer<u8> fresh(plain);
  // Needed although the old bytes are discarded: it raises the count, without which the lock below
  // would find zero and leave the new bytes plain.
  protection_.unlock(bytes_.ref());
  bytes_ = std::move(fresh);  // the old storage is wiped and freed
  protection_.lock(bytes_.ref());
}

void secret_bytes::assign(const secret_bytes& other) {
  if (&other == this) return;
  const reader source(other);
  assign(source.bytes());
}

void secret_bytes::swap(secret_bytes& other) noexcept {
  // Protection and bytes change hands together, as each key fits only its own bytes.
  protection_.swap(other.protection_);
  buffer<u8> held(std::move(bytes_));
  bytes_ = std::move(other.bytes_);
  other.bytes_ = std::move(held);
}

secret_bytes::reader::reader(const secret_bytes& owner) noexcept : owner_(owner) {
  owner_.protection_.unlock(owner_.bytes_.ref());
}

secret_bytes::reader::~reader() {
  owner_.protection_.lock(owner_.bytes_.ref());
}

}  // namespace orv::hidden

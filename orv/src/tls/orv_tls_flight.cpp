/*
 * Keeps the records in a fixed array whose first size_ slots are in use; shrinking or clearing
 * assigns fresh records to the dropped slots, which also lets go of their fragments.
 */
#include "orv_tls_flight.h"

#include <utility>

#include "orv_check.h"

namespace orv::protocol::tls::handshake {

void flight::resize(i32 n) {
  if (n > capacity) hidden::throw_capacity_too_large(ORV_HERE);
  if (n < 0) n = 0;
  // Records beyond the new size are made fresh now, so that growing again
  // later finds them fresh.
  for (i32 i = n; i < size_; ++i) records_[i] = client::flight_record();
  size_ = n;
}

client::flight_record& flight::push_back(client::flight_record&& record) {
  if (size_ == capacity) hidden::throw_capacity_too_large(ORV_HERE);
  records_[size_] = std::move(record);
  // The third record lands in records_[2], then size_ becomes 3.
  return records_[size_++];
}

void flight::clear() noexcept {
  for (i32 i = 0; i < size_; ++i) records_[i] = client::flight_record();
  size_ = 0;
}

u8 flight::content_type(i32 index) const noexcept {
  // Callers may probe past the last record here, where operator[] would assert.
  return index >= 0 && index < size_ ? records_[index].content_type : no_type;
}

u8 flight::handshake_type(i32 index) const noexcept {
  if (index < 0 || index >= size_) return no_type;
  return handshake_type_of(records_[index].content_type, records_[index].fragment);
}

}  // namespace orv::protocol::tls::handshake

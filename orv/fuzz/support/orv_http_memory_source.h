// orv_http_memory_source.h: a transfer_source over bytes in memory, for the
// HTTP body decoders' fuzz target and benchmarks. The bytes arrive in two
// parts: read() hands out the first part, then answers 0 until arrive()
// lets the rest in; after the last byte the peer has closed.
#pragma once

#include <algorithm>
#include <cstring>

#include "orv_http_transfer_decoder.h"

namespace orv_fuzz {

class http_memory_source final : public orv::network::http::transfer_source {
 public:
  // `split`: where the first part ends (the size: all at once).
  http_memory_source(orv::array_const_ref<orv::u8> bytes, orv::i32 split) : bytes_(bytes), split_(split) {}

  orv::i32 read(orv::array_ref<orv::u8> buffer) override {
    const orv::i32 end = at_ < split_ ? split_ : bytes_.size();
    const orv::i32 n = std::min(end - at_, buffer.size());
    if (n > 0) std::memcpy(buffer.data(), bytes_.data() + at_, static_cast<size_t>(n));
    at_ += n;
    return n;
  }
  orv::u32 socket_state() override { return at_ == bytes_.size() ? socket_closed_by_peer : socket_connected; }
  bool notify_can_read(orv::callback<void()>) override { return true; }
  void cancel_notify_can_read() override {}

  // Lets the second part in; false when it already arrived or the first
  // part is not read yet.
  bool arrive() {
    if (at_ != split_ || split_ == bytes_.size()) return false;
    split_ = bytes_.size();
    return true;
  }
  // Starts again from the first byte, everything arrived.
  void rewind() {
    at_ = 0;
    split_ = bytes_.size();
  }

 private:
  orv::array_const_ref<orv::u8> bytes_;
  orv::i32 split_;
  orv::i32 at_ = 0;
};

}  // namespace orv_fuzz

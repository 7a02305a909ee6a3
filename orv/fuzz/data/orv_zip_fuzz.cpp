// Fuzz target of the ZIP reader: the input is an archive.
// Properties: opening and extracting never reads outside the input; an entry
// that extracts successfully produced bytes whose CRC-32 is the directory's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orv_fuzz_check.h"
#include "orv_hash_crc32.h"
#include "orv_serializer.h"
#include "orv_zip.h"

namespace {

using orv::i64;
using orv::u64;
using orv::u8;

// The input as a seekable byte source.
class memory_source final : public orv::seekable, public orv::deserializer {
 public:
  memory_source(const u8* data, size_t size) : data_(data), size_(static_cast<i64>(size)) {}

  orv::seekable* seekable() override { return this; }
  u64 read(orv::array_ref<u8> buffer) override {
    const i64 count = std::min<i64>(buffer.size(), size_ - position_);
    if (count <= 0) return 0;
    std::memcpy(buffer.data(), data_ + position_, static_cast<size_t>(count));
    position_ += count;
    return static_cast<u64>(count);
  }
  u64 remaining() override { return static_cast<u64>(size_ - position_); }
  i64 seek_set(i64 position) override { return position_ = std::clamp<i64>(position, 0, size_); }
  i64 seek_cur(i64 offset) override { return seek_set(position_ + offset); }
  i64 seek_end(i64 offset) override { return seek_set(size_ + offset); }

 private:
  const u8* data_;
  i64 size_;
  i64 position_ = 0;
};

// Keeps the CRC-32 of what it takes, up to a limit.
class crc_sink final : public orv::serializer {
 public:
  orv::seekable* seekable() override { return nullptr; }
  u64 write(orv::array_const_ref<u8> bytes) override {
    crc_.put(bytes);
    taken_ += static_cast<u64>(bytes.size());
    return static_cast<u64>(bytes.size());
  }
  u64 remaining() override { return taken_ < kLimit ? kLimit - taken_ : 0; }
  orv::u32 crc() { return crc_.finish(); }

 private:
  static constexpr u64 kLimit = u64{1} << 22;
  orv::hash::crc32 crc_;
  u64 taken_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memory_source source(data, size);
  orv::zip::archive archive;
  if (!archive.open(source)) return 0;
  archive.password() = "secret";  // the password of the encrypted seed archive
  int extracted = 0;
  for (const orv::zip::entry* entry : archive.entries()) {
    if (++extracted > 64) break;
    (void)orv::zip::is_safe_name(entry->name.ref());
    crc_sink sink;
    if (archive.extract(*entry, sink)) ORV_FUZZ_CHECK(sink.crc() == entry->crc32);
  }
  return 0;
}

#include "orv_tls_record_protection.h"

#include <cstring>

#include "orv_check.h"
#include "orv_constant_time.h"
#include "orv_location.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"
#include "orv_word_access.h"

namespace orv::protocol::tls::record {

namespace {

using block_cipher_mode_of_operation::aead::gcm_aes;

constexpr u64 sequence_48_mask = (u64{1} << 48) - 1;
constexpr i32 tls_header = 5;
constexpr i32 dtls_sequence_bytes = 8;
constexpr i32 gcm_explicit_nonce = 8;
constexpr i32 gcm_tag = 16;
constexpr char iv_generator_label[] = "iv generator";
constexpr char key_expansion_label[] = "key expansion";

alert fatal(u8 description) noexcept {
  return alert{alert::fatal, description};
}

array_const_ref<u8> text_bytes(const char* text, i32 length) noexcept {
  return array_const_ref<u8>(reinterpret_cast<const u8*>(text), length);
}

// Masks for values below 2^31: all ones when the relation holds.
inline u32 mask_lt(u32 a, u32 b) noexcept {
  return constant_time::value_barrier(0u - ((a - b) >> 31));
}
inline u32 mask_le(u32 a, u32 b) noexcept {
  return mask_lt(a, b + 1);
}
inline u32 mask_eq(u32 a, u32 b) noexcept {
  return constant_time::mask_if_zero(a ^ b);
}

// Opens a gap of `count` bytes at `at` and copies the bytes into it.
void insert_bytes(array<u8>& record, i32 at, const u8* bytes, i32 count) {
  const i32 tail = record.size() - at;
  record.resize(record.size() + count);
  std::memmove(record.data() + at + count, record.data() + at, static_cast<std::size_t>(tail));
  std::memcpy(record.data() + at, bytes, static_cast<std::size_t>(count));
}

void set_length(array<u8>& record, i32 length) noexcept {
  hidden::store_be16(record.data() + 3, static_cast<u16>(length));
}

void cbc_encrypt(detail::cbc_cipher& key, u8* chaining, u8* data, i32 size) noexcept {
  const i32 block = key.block_bytes();
  for (i32 at = 0; at < size; at += block) {
    for (i32 i = 0; i < block; ++i) data[at + i] ^= chaining[i];
    if (block == 16) {
      key.aes.encrypt_block(array_ref<u8>(data + at, 16));
    } else {
      key.des.encrypt_block(array_ref<u8>(data + at, 8));
    }
    std::memcpy(chaining, data + at, static_cast<std::size_t>(block));
  }
}

void cbc_decrypt(detail::cbc_cipher& key, u8* chaining, u8* data, i32 size) noexcept {
  const i32 block = key.block_bytes();
  // Eight blocks at a time through the cipher's bulk path; the ciphertext
  // of the chunk is kept for the chaining XOR.
  constexpr i32 chunk_blocks = 8;
  u8 saved[chunk_blocks * 16];
  for (i32 at = 0; at < size;) {
    const i32 blocks = (size - at) / block < chunk_blocks ? (size - at) / block : chunk_blocks;
    const i32 bytes = blocks * block;
    std::memcpy(saved, data + at, static_cast<std::size_t>(bytes));
    if (block == 16) {
      hidden::aes_decrypt_blocks(key.aes, data + at, static_cast<std::size_t>(blocks));
    } else {
      for (i32 b = 0; b < blocks; ++b) {
        u8* one = data + at + b * 8;
        key.des.decrypt(array_ref<u8>(one, 8), array_const_ref<u8>(one, 8));
      }
    }
    for (i32 i = 0; i < block; ++i) data[at + i] ^= chaining[i];
    for (i32 i = block; i < bytes; ++i) data[at + i] ^= saved[i - block];
    std::memcpy(chaining, saved + bytes - block, static_cast<std::size_t>(block));
    at += bytes;
  }
  hidden::wipe(saved, sizeof saved);
}

void set_cbc_key(detail::cbc_cipher& key, cipher_algorithm cipher, array_const_ref<u8> bytes, bool encryption) {
  key.cipher = cipher;
  if (cipher == cipher_algorithm::triple_des_ede_cbc) {
    if (encryption) {
      key.des.set_encryption_key(bytes);
    } else {
      key.des.set_decryption_key(bytes);
    }
  } else if (encryption) {
    key.aes.set_encryption_key(bytes);
  } else {
    key.aes.set_decryption_key(bytes);
  }
}

}  // namespace

cipher_sizes sizes_of(cipher_algorithm cipher) noexcept {
  switch (cipher) {
    case cipher_algorithm::rc4_128:
      return {16, 0, 0};
    case cipher_algorithm::triple_des_ede_cbc:
      return {24, 8, 8};
    case cipher_algorithm::aes_128_cbc:
      return {16, 16, 16};
    case cipher_algorithm::aes_128_gcm:
      return {16, 4, 0};
    case cipher_algorithm::aes_256_cbc:
      return {32, 16, 16};
    case cipher_algorithm::aes_256_gcm:
      return {32, 4, 0};
    default:
      return {0, 0, 0};
  }
}

namespace detail {

cbc_cipher::~cbc_cipher() {
  aes.clear();
  des.clear();
}

block_encryptor::~block_encryptor() {
  generator.reset();
  hidden::wipe(chaining, sizeof chaining);
  hidden::wipe(generator_secret, sizeof generator_secret);
  hidden::wipe(generator_seed, sizeof generator_seed);
}

block_decryptor::~block_decryptor() {
  hidden::wipe(chaining, sizeof chaining);
}

aead_state::~aead_state() {
  hidden::wipe(nonce, sizeof nonce);
}

}  // namespace detail

connection_state::connection_state(role side, client::mode kind, protocol_version record_version, u32 epoch,
                                   const security_parameters& parameters)
    : kind_(kind), cipher_(parameters.suite.cipher) {
  if (cipher_ < cipher_algorithm::null || cipher_ > cipher_algorithm::aes_256_gcm) {
    orv::throw_general_exception("Unsupported TLS cipher algorithm", ORV_HERE);
  }
  if (datagram()) {
    write_sequence_ = read_sequence_ = static_cast<u64>(epoch & 0xFFFF) << 48;
  }
  // RFC 5246 section 6.3: key_block = PRF(master_secret, "key expansion",
  // server_random || client_random), read as client MAC key, server MAC
  // key, client key, server key, client IV, server IV.
  const random_seed seed = parameters.server_client_randoms();
  prf::prf_holder key_block(parameters.suite.prf, array_const_ref<u8>(parameters.master_secret, 48),
                            text_bytes(key_expansion_label, sizeof key_expansion_label - 1), seed.ref());
  mac::computer_holder& client_mac = side == role::client ? write_mac_ : read_mac_;
  mac::computer_holder& server_mac = side == role::client ? read_mac_ : write_mac_;
  client_mac.make(parameters.suite.mac, key_block);
  server_mac.make(parameters.suite.mac, key_block);

  const cipher_sizes sizes = sizes_of(cipher_);
  u8 keys[2][32] = {};
  u8 ivs[2][16] = {};
  key_block.generate(array_ref<u8>(keys[0], sizes.key_bytes));
  key_block.generate(array_ref<u8>(keys[1], sizes.key_bytes));
  key_block.generate(array_ref<u8>(ivs[0], sizes.iv_bytes));
  key_block.generate(array_ref<u8>(ivs[1], sizes.iv_bytes));
  const i32 mine = side == role::client ? 0 : 1;
  const i32 theirs = 1 - mine;
  const array_const_ref<u8> write_key(keys[mine], sizes.key_bytes);
  const array_const_ref<u8> read_key(keys[theirs], sizes.key_bytes);

  switch (cipher_) {
    case cipher_algorithm::rc4_128:
      encryptor_.emplace<detail::stream_state>().cipher.set_key(write_key);
      decryptor_.emplace<detail::stream_state>().cipher.set_key(read_key);
      break;
    case cipher_algorithm::triple_des_ede_cbc:
    case cipher_algorithm::aes_128_cbc:
    case cipher_algorithm::aes_256_cbc: {
      auto& out = encryptor_.emplace<detail::block_encryptor>();
      set_cbc_key(out.key, cipher_, write_key, true);
      out.version = record_version;
      std::memcpy(out.chaining, ivs[mine], static_cast<std::size_t>(sizes.iv_bytes));
      random::fill(array_ref<u8>(out.generator_secret, 64));
      random::fill(array_ref<u8>(out.generator_seed, 64));
      out.generator = std::make_unique<prf::prf_holder>(
          parameters.suite.prf, array_const_ref<u8>(out.generator_secret, 64),
          text_bytes(iv_generator_label, sizeof iv_generator_label - 1), array_const_ref<u8>(out.generator_seed, 64));
      auto& in = decryptor_.emplace<detail::block_decryptor>();
      set_cbc_key(in.key, cipher_, read_key, false);
      in.version = record_version;
      std::memcpy(in.chaining, ivs[theirs], static_cast<std::size_t>(sizes.iv_bytes));
      break;
    }
    case cipher_algorithm::aes_128_gcm:
    case cipher_algorithm::aes_256_gcm: {
      auto& out = encryptor_.emplace<detail::aead_state>();
      out.gcm = std::make_unique<gcm_aes::context>(write_key);
      std::memcpy(out.nonce, ivs[mine], 4);
      auto& in = decryptor_.emplace<detail::aead_state>();
      in.gcm = std::make_unique<gcm_aes::context>(read_key);
      std::memcpy(in.nonce, ivs[theirs], 4);
      break;
    }
    default:
      break;
  }
  hidden::wipe(keys, sizeof keys);
  hidden::wipe(ivs, sizeof ivs);
}

connection_state::~connection_state() = default;

void connection_state::put_mac_input(mac::computer_holder& mac, u64 sequence,
                                     array_const_ref<u8> header_and_text) noexcept {
  u8 number[8];
  hidden::store_be64(number, sequence);
  mac.put(array_const_ref<u8>(number, 8));
  mac.put(header_and_text);
}

alert connection_state::protect(array<u8>& record) {
  if (write_exhausted_ || record.size() < tls_header) {
    record.clear();
    return fatal(alert_description::internal_error);
  }
  if (write_mac_.size() != 0) {
    put_mac_input(write_mac_, write_sequence_, record.ref());
    write_mac_.finish();
    record.append(write_mac_.result());
  }
  encrypt(record);
  set_length(record, record.size() - tls_header);
  if (datagram()) {
    u8 number[8];
    hidden::store_be64(number, write_sequence_);
    insert_bytes(record, 3, number, dtls_sequence_bytes);
    if ((write_sequence_ & sequence_48_mask) == sequence_48_mask) {
      write_exhausted_ = true;
    } else {
      ++write_sequence_;
    }
  } else if (write_sequence_ == ~u64{0}) {
    write_exhausted_ = true;
  } else {
    ++write_sequence_;
  }
  return alert{};
}

void connection_state::encrypt(array<u8>& record) {
  if (auto* stream = std::get_if<detail::stream_state>(&encryptor_)) {
    stream->cipher.process(array_ref<u8>(record.data() + tls_header, record.size() - tls_header));
  } else if (auto* block = std::get_if<detail::block_encryptor>(&encryptor_)) {
    const i32 size = block->key.block_bytes();
    i32 start = tls_header;
    if (block->version >= tls_1_1) {
      // RFC 5246 section 6.2.3.2: a fresh unpredictable IV per record.
      block->generator->generate(array_ref<u8>(block->chaining, size));
      record.reserve_more(2 * size);
      insert_bytes(record, tls_header, block->chaining, size);
      start += size;
    }
    const i32 covered = record.size() - start;
    const i32 padding = size - covered % size;
    record.resize(record.size() + padding);
    std::memset(record.data() + record.size() - padding, padding - 1, static_cast<std::size_t>(padding));
    cbc_encrypt(block->key, block->chaining, record.data() + start, record.size() - start);
  } else if (auto* aead = std::get_if<detail::aead_state>(&encryptor_)) {
    // The explicit nonce: a big-endian counter, 1 for the first record.
    u64 counter = hidden::load_be64(aead->nonce + 4) + 1;
    hidden::store_be64(aead->nonce + 4, counter);
    u8 additional[13];
    hidden::store_be64(additional, write_sequence_);
    std::memcpy(additional + 8, record.data(), tls_header);
    const i32 text = record.size() - tls_header;
    record.resize(record.size() + gcm_explicit_nonce + gcm_tag);
    u8* base = record.data();
    std::memmove(base + tls_header + gcm_explicit_nonce, base + tls_header, static_cast<std::size_t>(text));
    std::memcpy(base + tls_header, aead->nonce + 4, gcm_explicit_nonce);
    const array_const_ref<u8> pieces[1] = {array_const_ref<u8>(additional, 13)};
    gcm_aes::seal(*aead->gcm, array_const_ref<u8>(aead->nonce, 12),
                  array_ref<u8>(base + tls_header + gcm_explicit_nonce, text),
                  array_ref<u8>(base + tls_header + gcm_explicit_nonce + text, gcm_tag), pieces, 1);
  }
}

bool connection_state::replayed(u64 sequence) const noexcept {
  const u64 number = sequence & sequence_48_mask;
  if (window_empty_ || number > window_top_) return false;
  const u64 behind = window_top_ - number;
  if (behind >= 64) return true;
  return ((window_bits_ >> behind) & 1) != 0;
}

void connection_state::mark_received(u64 sequence) noexcept {
  const u64 number = sequence & sequence_48_mask;
  if (window_empty_) {
    window_empty_ = false;
    window_top_ = number;
    window_bits_ = 1;
  } else if (number > window_top_) {
    const u64 shift = number - window_top_;
    window_bits_ = shift >= 64 ? 0 : window_bits_ << shift;
    window_bits_ |= 1;
    window_top_ = number;
  } else {
    window_bits_ |= u64{1} << (window_top_ - number);
  }
}

alert connection_state::unprotect(array<u8>& record) {
  alert result;
  u64 sequence = read_sequence_;
  if (datagram()) {
    constexpr i32 header = tls_header + dtls_sequence_bytes;
    if (record.size() < header || record.size() != header + hidden::load_be16(record.data() + 11)) {
      record.clear();
      return fatal(alert_description::decode_error);
    }
    sequence = hidden::load_be64(record.data() + 3);
    if ((sequence >> 48) != (read_sequence_ >> 48)) {
      record.clear();
      return fatal(alert_description::internal_error);
    }
    // RFC 6347 section 4.1.2.6: a record seen before or left of the window
    // is discarded (the record layer drops it without an alert).
    if (replayed(sequence)) {
      record.clear();
      return fatal(alert_description::bad_record_mac);
    }
    record.erase(3, dtls_sequence_bytes);
    result = decrypt_and_check(record, sequence);
    if (result.is_none()) {
      read_sequence_ = sequence;
      mark_received(sequence);
    }
  } else {
    if (read_exhausted_) {
      record.clear();
      return fatal(alert_description::internal_error);
    }
    if (record.size() < tls_header || record.size() != tls_header + hidden::load_be16(record.data() + 3)) {
      record.clear();
      return fatal(alert_description::decode_error);
    }
    result = decrypt_and_check(record, sequence);
    if (read_sequence_ == ~u64{0}) {
      read_exhausted_ = true;
    } else {
      ++read_sequence_;
    }
  }
  if (!result.is_none()) record.clear();
  return result;
}

alert connection_state::decrypt_and_check(array<u8>& record, u64 sequence) {
  if (std::holds_alternative<detail::block_decryptor>(decryptor_)) return open_cbc(record, sequence);
  if (std::holds_alternative<detail::aead_state>(decryptor_)) return open_aead(record, sequence);
  if (auto* stream = std::get_if<detail::stream_state>(&decryptor_)) {
    stream->cipher.process(array_ref<u8>(record.data() + tls_header, record.size() - tls_header));
  }
  const i32 mac_size = read_mac_.size();
  if (record.size() < tls_header + mac_size) return fatal(alert_description::decode_error);
  const i32 text = record.size() - tls_header - mac_size;
  set_length(record, text);
  if (mac_size == 0) return alert{};
  put_mac_input(read_mac_, sequence, record.ref().sub(0, tls_header + text));
  read_mac_.finish();
  const bool equal = constant_time::equal(read_mac_.result(), record.ref().sub(tls_header + text));
  record.resize(tls_header + text);
  return equal ? alert{} : fatal(alert_description::bad_record_mac);
}

alert connection_state::open_aead(array<u8>& record, u64 sequence) {
  auto& aead = std::get<detail::aead_state>(decryptor_);
  if (record.size() - tls_header < gcm_explicit_nonce) return fatal(alert_description::decode_error);
  std::memcpy(aead.nonce + 4, record.data() + tls_header, gcm_explicit_nonce);
  if (record.size() - tls_header - gcm_explicit_nonce < gcm_tag) return fatal(alert_description::decode_error);
  const i32 text = record.size() - tls_header - gcm_explicit_nonce - gcm_tag;
  set_length(record, text);
  u8 additional[13];
  hidden::store_be64(additional, sequence);
  std::memcpy(additional + 8, record.data(), tls_header);
  const array_const_ref<u8> pieces[1] = {array_const_ref<u8>(additional, 13)};
  u8* body = record.data() + tls_header + gcm_explicit_nonce;
  const bool opened = gcm_aes::open(*aead.gcm, array_const_ref<u8>(aead.nonce, 12), array_ref<u8>(body, text),
                                    array_const_ref<u8>(body + text, gcm_tag), pieces, 1);
  if (!opened) return fatal(alert_description::bad_record_mac);
  std::memmove(record.data() + tls_header, body, static_cast<std::size_t>(text));
  record.resize(tls_header + text);
  return alert{};
}

// MAC-then-encrypt CBC in constant time (RFC 5246 section 6.2.3.2 and the
// Lucky 13 countermeasure of AlFardan and Paterson): once the length checks
// on public sizes have passed, every record does the same work whatever its
// padding byte says, and every failure is bad_record_mac.
alert connection_state::open_cbc(array<u8>& record, u64 sequence) {
  auto& block = std::get<detail::block_decryptor>(decryptor_);
  const i32 size = block.key.block_bytes();
  if (block.version >= tls_1_1) {
    if (record.size() - tls_header < size) return fatal(alert_description::decode_error);
    std::memcpy(block.chaining, record.data() + tls_header, static_cast<std::size_t>(size));
    record.erase(tls_header, size);
  }
  const i32 data = record.size() - tls_header;
  if (data == 0 || data % size != 0) return fatal(alert_description::decode_error);
  u8* text = record.data() + tls_header;
  cbc_decrypt(block.key, block.chaining, text, data);

  const i32 mac_size = read_mac_.size();
  if (data < mac_size + 1) return fatal(alert_description::bad_record_mac);
  // The longest plaintext the record can hold (public), the padding length
  // byte (secret).
  const u32 longest = static_cast<u32>(data - mac_size - 1);
  const u32 padding = text[data - 1];
  u32 good = mask_le(padding, longest);
  const u32 scanned = longest < 255 ? longest : 255;
  for (u32 j = 1; j <= scanned; ++j) {
    const u32 inside = mask_le(j, padding);
    good &= ~(inside & ~mask_eq(text[data - 1 - j], padding));
  }
  // A bad padding counts as none, so the MAC below still runs over a
  // plausible length and fails.
  const u32 length = longest - (padding & good);
  set_length(record, static_cast<i32>(length));

  if (mac_size > 0) {
    put_mac_input(read_mac_, sequence, array_const_ref<u8>(record.data(), tls_header + static_cast<i32>(length)));
    read_mac_.finish();
    // As many compression calls as the longest plaintext would have cost:
    // the inner hash takes one pad block, 13 bytes of sequence and header,
    // the text, the 0x80 byte and the length field.
    const u32 block_bytes = static_cast<u32>(read_mac_.block_bytes());
    const u32 tail = static_cast<u32>(read_mac_.length_field_bytes()) + block_bytes;
    const u32 fixed = block_bytes + 13;
    const u32 most = (fixed + longest + tail) / block_bytes;
    const u32 used = (fixed + length + tail) / block_bytes;
    read_mac_.run_dummy_blocks(static_cast<i32>(most - used));
    // The received MAC sits at a secret offset within the last 256 bytes:
    // gather it by masks over every candidate offset.
    u8 received[48] = {};
    const u32 lowest = longest > 255 ? longest - 255 : 0;
    for (u32 offset = lowest; offset <= longest; ++offset) {
      const u8 take = static_cast<u8>(mask_eq(offset, length));
      for (i32 b = 0; b < mac_size; ++b) received[b] |= static_cast<u8>(text[offset + static_cast<u32>(b)] & take);
    }
    const array_const_ref<u8> computed = read_mac_.result();
    u32 difference = 0;
    for (i32 b = 0; b < mac_size; ++b) difference |= static_cast<u32>(computed[b] ^ received[b]);
    good &= constant_time::mask_if_zero(difference);
    hidden::wipe(received, sizeof received);
  }
  if (constant_time::declassified(good) == 0) return fatal(alert_description::bad_record_mac);
  record.resize(tls_header + static_cast<i32>(constant_time::declassified(length)));
  return alert{};
}

}  // namespace orv::protocol::tls::record

#include "orv_srtp_profile.h"

namespace orv::protocol::srtp {
namespace {

struct suite_row {
  crypto_suite id;
  const char* name;
  cipher cipher_id;
  authentication authentication_id;
  u32 master_key_length;
  u32 master_salt_length;
  u32 session_auth_key_length;
  u32 session_salt_length;
};

constexpr suite_row suite_rows[] = {
    {1, "AES_CM_128_HMAC_SHA1_80", 1, 2, 16, 14, 20, 14},
    {2, "AES_CM_128_HMAC_SHA1_32", 1, 1, 16, 14, 20, 14},
    {3, "AES_192_CM_HMAC_SHA1_80", 2, 2, 24, 14, 20, 14},
    {4, "AES_192_CM_HMAC_SHA1_32", 2, 1, 24, 14, 20, 14},
    {5, "AES_256_CM_HMAC_SHA1_80", 3, 2, 32, 14, 20, 14},
    {6, "AES_256_CM_HMAC_SHA1_32", 3, 1, 32, 14, 20, 14},
    {7, "AEAD_AES_128_GCM", 4, 3, 16, 12, 0, 12},
    {8, "AEAD_AES_256_GCM", 5, 3, 32, 12, 0, 12},
};

struct named_value {
  u32 value;
  const char* name;
  i32 length;  // key or tag length in bytes
};

constexpr named_value cipher_rows[] = {
    {1, "AES_128_CM", 16}, {2, "AES_192_CM", 24}, {3, "AES_256_CM", 32}, {4, "AES_128_GCM", 16}, {5, "AES_256_GCM", 32},
};

constexpr named_value authentication_rows[] = {
    {1, "HMAC_SHA1_32", 4},
    {2, "HMAC_SHA1_80", 10},
    {3, "GCM_128", 16},
};

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(array_const_ref<char> given, const char* candidate) noexcept {
  const array_const_ref<char> row(candidate);
  if (row.size() != given.size()) return false;
  for (i32 i = 0; i < row.size(); ++i) {
    if (ascii_lower(row[i]) != ascii_lower(given[i])) return false;
  }
  return true;
}

template <std::size_t N>
const named_value* find_value(const named_value (&rows)[N], u32 value) noexcept {
  for (const named_value& row : rows) {
    if (row.value == value) return &row;
  }
  return nullptr;
}

template <std::size_t N>
array_const_ref<char> name_of(const named_value (&rows)[N], u32 value) noexcept {
  const named_value* row = find_value(rows, value);
  return row != nullptr ? array_const_ref<char>(row->name) : array_const_ref<char>();
}

template <std::size_t N>
i32 length_of(const named_value (&rows)[N], u32 value) noexcept {
  const named_value* row = find_value(rows, value);
  return row != nullptr ? row->length : 0;
}

template <std::size_t N>
bool find_name(const named_value (&rows)[N], array_const_ref<char> name, u32& out) noexcept {
  for (const named_value& row : rows) {
    if (same_name(name, row.name)) {
      out = row.value;
      return true;
    }
  }
  return false;
}

const suite_row* find_suite(crypto_suite id) noexcept {
  for (const suite_row& row : suite_rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace

bool crypto_suite_from_name(array_const_ref<char> name, crypto_suite& out) noexcept {
  for (const suite_row& row : suite_rows) {
    if (same_name(name, row.name)) {
      out = row.id;
      return true;
    }
  }
  return false;
}

array_const_ref<char> crypto_suite_name(crypto_suite id) noexcept {
  const suite_row* row = find_suite(id);
  return row != nullptr ? array_const_ref<char>(row->name) : array_const_ref<char>();
}

parameters crypto_suite_parameters(crypto_suite id) noexcept {
  parameters result;
  if (const suite_row* row = find_suite(id)) {
    result.cipher_id = row->cipher_id;
    result.authentication_id = row->authentication_id;
    result.master_key_length = row->master_key_length;
    result.master_salt_length = row->master_salt_length;
    result.srtp_max_lifetime = u64{1} << 48;
    result.srtcp_max_lifetime = u64{1} << 31;
    result.session_auth_key_length = row->session_auth_key_length;
    result.session_salt_length = row->session_salt_length;
  }
  return result;
}

bool cipher_from_name(array_const_ref<char> name, cipher& out) noexcept { return find_name(cipher_rows, name, out); }

array_const_ref<char> cipher_name(cipher id) noexcept { return name_of(cipher_rows, id); }

i32 cipher_key_length(cipher id) noexcept { return length_of(cipher_rows, id); }

bool authentication_from_name(array_const_ref<char> name, authentication& out) noexcept {
  return find_name(authentication_rows, name, out);
}

array_const_ref<char> authentication_name(authentication id) noexcept { return name_of(authentication_rows, id); }

i32 authentication_tag_length(authentication id) noexcept { return length_of(authentication_rows, id); }

}  // namespace orv::protocol::srtp

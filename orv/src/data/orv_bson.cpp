#include "orv_bson.h"

#include <utility>

#include "orv_base64.h"
#include "orv_bytes.h"
#include "orv_convert.h"
#include "orv_filesystem2.h"
#include "orv_path.h"

namespace orv::bson {

namespace {

enum : u8 {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kObjectId = 0x07,
  kBoolean = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kInt32 = 0x10,
  kInt64 = 0x12,
};

bool holds_nul(string_const_ref key) noexcept {
  return __builtin_memchr(key.data(), 0, static_cast<std::size_t>(key.size())) != nullptr;
}

void append_key(array<u8>& out, string_const_ref key) {
  out.append(reinterpret_cast<const u8*>(key.data()), key.size());
  out.push_back(0);
}

u64 read_le(const u8* p, i32 n) noexcept {
  return bytes::get_uint64_le(array_const_ref<u8>(p, n), 0, n);
}

}  // namespace

namespace hidden {

bool write_element(array<u8>& out, string_const_ref key, const json::object& value, i32 depth) {
  if (holds_nul(key)) return false;
  switch (value.type()) {
    case json::kind::null:
      out.push_back(kNull);
      append_key(out, key);
      return true;
    case json::kind::string: {
      const string& text = *value.string_or_null();
      out.push_back(kString);
      append_key(out, key);
      out.append_uint32_le(static_cast<u32>(text.size()) + 1);
      out.append(reinterpret_cast<const u8*>(text.data()), text.size());
      out.push_back(0);
      return true;
    }
    case json::kind::array:
      out.push_back(kArray);
      append_key(out, key);
      return write_document(out, value, depth + 1);
    case json::kind::object:
      out.push_back(kDocument);
      append_key(out, key);
      return write_document(out, value, depth + 1);
    case json::kind::boolean:
      out.push_back(kBoolean);
      append_key(out, key);
      out.push_back(value.to_bool() ? 1 : 0);
      return true;
    case json::kind::integer: {
      const i64 number = value.to_int64();
      if (number >= -0x80000000LL && number <= 0x7fffffffLL) {
        out.push_back(kInt32);
        append_key(out, key);
        out.append_uint32_le(static_cast<u32>(number));
      } else {
        out.push_back(kInt64);
        append_key(out, key);
        out.append_uint64_le(static_cast<u64>(number));
      }
      return true;
    }
    case json::kind::floating: {
      const double number = value.to_double();
      u64 bits = 0;
      __builtin_memcpy(&bits, &number, sizeof bits);
      out.push_back(kDouble);
      append_key(out, key);
      out.append_uint64_le(bits);
      return true;
    }
  }
  return true;
}

bool write_document(array<u8>& out, const json::object& value, i32 depth) {
  if (depth >= max_depth) return false;
  const i32 start = out.size();
  out.append_uint32_le(0);  // the length, patched below
  if (const json::array* items = value.array_or_null()) {
    for (i32 i = 0; i < items->size(); ++i) {
      orv::hidden::decimal_buffer index;
      index.append(i);
      if (!write_element(out, index.ref(), (*items)[i], depth)) return false;
    }
  } else if (const json::dict* members = value.dict_or_null()) {
    for (const json::member& m : *members) {
      if (!write_element(out, m.key.ref(), m.value, depth)) return false;
    }
  }
  out.push_back(0);
  bytes::put_uint_le(out.ref(), start, static_cast<u32>(out.size() - start), 4);
  return true;
}

bool read_document(array_const_ref<u8>& view, json::object& target, i32 depth) {
  if (depth >= max_depth || view.size() < 4) return false;
  const i64 length = static_cast<i32>(static_cast<u32>(read_le(view.data(), 4)));
  if (length < 5 || length > view.size()) return false;
  const u8* const area = view.data() + 4;
  const i32 area_size = static_cast<i32>(length) - 5;
  if (area[area_size] != 0) return false;
  view = view.sub(static_cast<i32>(length));

  i32 at = 0;
  while (at < area_size) {
    const u8 type = area[at++];
    const u8* key_end =
        static_cast<const u8*>(__builtin_memchr(area + at, 0, static_cast<std::size_t>(area_size - at)));
    if (key_end == nullptr) return false;
    const string_const_ref key(reinterpret_cast<const char*>(area + at), static_cast<i32>(key_end - (area + at)));
    at = static_cast<i32>(key_end - area) + 1;
    const i32 left = area_size - at;
    const u8* const p = area + at;

    json::object value;
    bool ends_document = false;
    switch (type) {
      case kDouble: {
        if (left < 8) return false;
        const u64 bits = read_le(p, 8);
        double number = 0;
        __builtin_memcpy(&number, &bits, sizeof number);
        value.as_double() = number;
        at += 8;
        break;
      }
      case kString: {
        if (left < 4) return false;
        const i64 n = static_cast<i32>(static_cast<u32>(read_le(p, 4)));
        if (n < 1 || n > left - 4 || p[4 + n - 1] != 0) return false;
        value.set_string(string_const_ref(reinterpret_cast<const char*>(p + 4), static_cast<i32>(n - 1)));
        at += 4 + static_cast<i32>(n);
        break;
      }
      case kDocument:
      case kArray: {
        if (type == kDocument) {
          value.as_dict();
        } else {
          value.as_array();
        }
        array_const_ref<u8> inner(p, left);
        if (!read_document(inner, value, depth + 1)) return false;
        at = area_size - inner.size();
        break;
      }
      case kObjectId: {
        if (left < 12) return false;
        hex::encode_append(value.as_string(), array_const_ref<u8>(p, 12), hex::upper);
        at += 12;
        break;
      }
      case kBoolean:
        if (left < 1) return false;
        value.as_bool() = p[0] != 0;
        at += 1;
        break;
      case kDateTime:
        if (left < 8) return false;
        value.as_int64() = static_cast<i64>(read_le(p, 8)) / 1000;  // truncates toward zero
        at += 8;
        break;
      case kNull:
        break;
      case kInt32:
        if (left < 4) return false;
        value.as_int64() = static_cast<i32>(static_cast<u32>(read_le(p, 4)));
        at += 4;
        break;
      case kInt64:
        if (left < 8) return false;
        value.as_int64() = static_cast<i64>(read_le(p, 8));
        at += 8;
        break;
      default:
        // A type the JSON values cannot express: null under its key, and the
        // rest of this document is skipped.
        ends_document = true;
        break;
    }
    if (target.type() == json::kind::array) {
      target.as_array().push_back(std::move(value));
    } else {
      target.as_dict().set(key, std::move(value));
    }
    if (ends_document) return true;
  }
  return true;
}

}  // namespace hidden

bool encode(array<u8>& out, const json::object& value) {
  if (value.type() != json::kind::object) return false;
  const i32 start = out.size();
  if (!hidden::write_document(out, value, 0)) {
    out.pop_back_n(out.size() - start);
    return false;
  }
  return true;
}

bool parse(array_const_ref<u8> bytes, json::object& out) {
  out.reset();
  out.as_dict();
  return hidden::read_document(bytes, out, 0);
}

bool save(const filesystem2::path& file, const json::object& value) {
  array<u8> bytes;
  if (!encode(bytes, value)) return false;
  return filesystem2::write_file_replacing(file.to_wstring(), bytes.ref());
}

bool load(const filesystem2::path& file, json::object& out) {
  array<u8> bytes;
  if (!filesystem2::read_file(file.to_wstring(), bytes)) return false;
  return parse(bytes.ref(), out);
}

}  // namespace orv::bson

#include "orv_tls_hello_extensions.h"

#include <utility>

#include "orv_tls_wire.h"
#include "orv_word_access.h"

namespace orv::protocol::tls::hello {

namespace {

// The known types in the order a block to send is written.
constexpr extension_type kFixedOrder[] = {
    extension_type::server_name,
    extension_type::elliptic_curves,
    extension_type::ec_point_formats,
    extension_type::signature_algorithms,
    extension_type::use_srtp,
    extension_type::application_layer_protocol_negotiation,
    extension_type::renegotiation_info,
};
constexpr i32 kKnownCount = static_cast<i32>(sizeof kFixedOrder / sizeof kFixedOrder[0]);

// The position of a known type in kFixedOrder; -1 for any other type.
i32 known_index(u16 type) noexcept {
  for (i32 i = 0; i < kKnownCount; ++i) {
    if (static_cast<u16>(kFixedOrder[i]) == type) return i;
  }
  return -1;
}

// The two sinks of the block writer: one appends, the other only counts, so
// that the size and the bytes come from the same code.
class appender {
 public:
  explicit appender(array<u8>& out) noexcept : out_(out) {}
  void put8(u8 value) { wire::append_u8(out_, value); }
  void put16(u16 value) { wire::append_u16(out_, value); }
  void put(array_const_ref<u8> bytes) { out_.append(bytes); }

 private:
  array<u8>& out_;
};

class counter {
 public:
  void put8(u8) noexcept { size += 1; }
  void put16(u16) noexcept { size += 2; }
  void put(array_const_ref<u8> bytes) noexcept { size += bytes.size(); }

  i64 size = 0;
};

// The server-name list length: 3 + length per name of 1..65535 bytes, 1 (the
// type byte alone) per other name.
i64 server_name_list_size(const extensions& block) noexcept {
  i64 size = 0;
  for (const server_name& entry : block.server_names) {
    size += entry.name.size() >= 1 && entry.name.size() <= 65535 ? 3 + entry.name.size() : 1;
  }
  return size;
}

bool is_alpn_name_kept(const array<u8>& name) noexcept {
  return name.size() >= 1 && name.size() <= 255;
}

i64 alpn_list_size(const extensions& block) noexcept {
  i64 size = 0;
  for (const array<u8>& name : block.alpn_protocols) {
    if (is_alpn_name_kept(name)) size += 1 + name.size();
  }
  return size;
}

// Whether the known extension at `index` of kFixedOrder is written.
bool is_written(i32 index, const extensions& block) noexcept {
  switch (kFixedOrder[index]) {
    case extension_type::server_name: {
      const i64 list = server_name_list_size(block);
      return (list >= 1 && list <= 65535) || (block.server_names.empty() && block.server_name_acknowledged);
    }
    case extension_type::elliptic_curves:
      return block.elliptic_curves.size() >= 1 && block.elliptic_curves.size() <= 32767;
    case extension_type::ec_point_formats:
      return block.ec_point_formats.size() >= 1 && block.ec_point_formats.size() <= 255;
    case extension_type::signature_algorithms:
      return block.signature_algorithms.size() >= 1 && block.signature_algorithms.size() <= 32767;
    case extension_type::use_srtp:
      return !block.use_srtp.profiles.empty();
    case extension_type::application_layer_protocol_negotiation: {
      const i64 list = alpn_list_size(block);
      return list >= 2 && list <= 65535;
    }
    case extension_type::renegotiation_info:
      return block.renegotiation.present && block.renegotiation.renegotiated_connection.size() <= 255;
  }
  return false;
}

// The body of a known extension that is_written() accepted.
template <class Sink>
void put_known_body(i32 index, const extensions& block, Sink& sink) {
  switch (kFixedOrder[index]) {
    case extension_type::server_name: {
      const i64 list = server_name_list_size(block);
      if (list < 1 || list > 65535) return;  // the acknowledgement: an empty body
      sink.put16(static_cast<u16>(list));
      for (const server_name& entry : block.server_names) {
        sink.put8(entry.name_type);
        if (entry.name.size() >= 1 && entry.name.size() <= 65535) {
          sink.put16(static_cast<u16>(entry.name.size()));
          sink.put(entry.name);
        }
      }
      return;
    }
    case extension_type::elliptic_curves:
      sink.put16(static_cast<u16>(2 * block.elliptic_curves.size()));
      for (const named_curve curve : block.elliptic_curves) sink.put16(static_cast<u16>(curve));
      return;
    case extension_type::ec_point_formats:
      sink.put8(static_cast<u8>(block.ec_point_formats.size()));
      sink.put(block.ec_point_formats);
      return;
    case extension_type::signature_algorithms:
      sink.put16(static_cast<u16>(2 * block.signature_algorithms.size()));
      for (const signature_and_hash_algorithm pair : block.signature_algorithms) {
        sink.put8(pair.hash);
        sink.put8(pair.signature);
      }
      return;
    case extension_type::use_srtp:
      if (block.use_srtp.profiles.size() <= 32767) {
        sink.put16(static_cast<u16>(2 * block.use_srtp.profiles.size()));
        for (const u16 profile : block.use_srtp.profiles) sink.put16(profile);
      }
      if (block.use_srtp.mki.size() <= 255) {
        sink.put8(static_cast<u8>(block.use_srtp.mki.size()));
        sink.put(block.use_srtp.mki);
      }
      return;
    case extension_type::application_layer_protocol_negotiation:
      sink.put16(static_cast<u16>(alpn_list_size(block)));
      for (const array<u8>& name : block.alpn_protocols) {
        if (!is_alpn_name_kept(name)) continue;
        sink.put8(static_cast<u8>(name.size()));
        sink.put(name);
      }
      return;
    case extension_type::renegotiation_info:
      sink.put8(static_cast<u8>(block.renegotiation.renegotiated_connection.size()));
      sink.put(block.renegotiation.renegotiated_connection);
      return;
  }
}

// {type, length, body}; the body is counted first for its length.
template <class Sink, class Body>
void put_extension(u16 type, Sink& sink, Body body) {
  counter length;
  body(length);
  sink.put16(type);
  sink.put16(static_cast<u16>(length.size));
  body(sink);
}

template <class Sink>
void put_known(i32 index, const extensions& block, Sink& sink) {
  if (!is_written(index, block)) return;
  put_extension(static_cast<u16>(kFixedOrder[index]), sink,
                [&](auto& target) { put_known_body(index, block, target); });
}

template <class Sink>
void put_raw(const raw_extension& extension, Sink& sink) {
  if (extension.type == skipped_extension) return;
  put_extension(extension.type, sink, [&](auto& target) { target.put(extension.data); });
}

// Every extension of the block: first those `order` names, in its order,
// then the rest in the fixed order.
template <class Sink>
void put_extensions(const extensions& block, Sink& sink) {
  bool known_done[kKnownCount] = {};
  array<u8> raw_done;
  raw_done.resize(block.others.size());
  i32 next_raw = 0;  // decoded blocks name their raw extensions in list order
  for (const u16 type : block.order) {
    const i32 index = known_index(type);
    if (index >= 0) {
      if (known_done[index]) continue;
      known_done[index] = true;
      put_known(index, block, sink);
      continue;
    }
    i32 found = -1;
    if (next_raw < block.others.size() && raw_done[next_raw] == 0 && block.others[next_raw].type == type) {
      found = next_raw++;
    } else {
      for (i32 i = 0; i < block.others.size() && found < 0; ++i) {
        if (raw_done[i] == 0 && block.others[i].type == type) found = i;
      }
    }
    if (found < 0) continue;
    raw_done[found] = 1;
    put_raw(block.others[found], sink);
  }
  for (i32 index = 0; index < kKnownCount; ++index) {
    if (!known_done[index]) put_known(index, block, sink);
  }
  for (i32 i = 0; i < block.others.size(); ++i) {
    if (raw_done[i] == 0) put_raw(block.others[i], sink);
  }
}

// A list of two-byte entries: an even length of 2..65534 that fills the body.
bool read_pair_list(array_const_ref<u8> body, array_const_ref<u8>& list) noexcept {
  wire::reader reader(body);
  return reader.read_vector16(2, 65534, list) && list.size() % 2 == 0 && reader.at_end();
}

bool read_server_names(array_const_ref<u8> body, array<server_name>& out) {
  wire::reader reader(body);
  array_const_ref<u8> list;
  if (!reader.read_vector16(1, 65535, list) || !reader.at_end()) return false;
  wire::reader entries(list);
  while (!entries.at_end()) {
    server_name entry;
    array_const_ref<u8> name;
    if (!entries.read_u8(entry.name_type) || !entries.read_vector16(1, 65535, name)) return false;
    entry.name = array<u8>(name);
    out.push_back(std::move(entry));
  }
  return true;
}

bool read_use_srtp(array_const_ref<u8> body, use_srtp_data& out) {
  wire::reader reader(body);
  array_const_ref<u8> profiles;
  array_const_ref<u8> mki;
  if (!reader.read_vector16(2, 65534, profiles) || profiles.size() % 2 != 0) return false;
  if (!reader.read_vector8(0, 255, mki) || !reader.at_end()) return false;
  for (i32 i = 0; i < profiles.size(); i += 2) out.profiles.push_back(hidden::load_be16(profiles.data() + i));
  out.mki = array<u8>(mki);
  return true;
}

bool read_alpn(array_const_ref<u8> body, array<array<u8>>& out) {
  wire::reader reader(body);
  array_const_ref<u8> list;
  if (!reader.read_vector16(2, 65535, list) || !reader.at_end()) return false;
  wire::reader entries(list);
  while (!entries.at_end()) {
    array_const_ref<u8> name;
    if (!entries.read_vector8(1, 255, name)) return false;
    out.push_back(array<u8>(name));
  }
  return true;
}

// One bit per extension type, for the duplicate check.
class type_set {
 public:
  // False when the type was there already.
  bool insert(u16 type) noexcept {
    u64& word = words_[type >> 6];
    const u64 bit = u64{1} << (type & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }

 private:
  u64 words_[65536 / 64] = {};
};

}  // namespace

i32 extensions_size(const extensions& block) {
  counter count;
  put_extensions(block, count);
  return count.size == 0 || count.size > 65535 ? 0 : static_cast<i32>(count.size) + 2;
}

array<u8>& write_extensions(const extensions& block, array<u8>& out) {
  const i32 size = extensions_size(block);
  if (size == 0) return out;
  appender sink(out);
  sink.put16(static_cast<u16>(size - 2));
  put_extensions(block, sink);
  return out;
}

bool read_extension(u16 type, array_const_ref<u8> body, extensions& in_out) {
  switch (static_cast<extension_type>(type)) {
    case extension_type::server_name: {
      // An empty body is the server's acknowledgement (RFC 6066 section 3).
      if (body.empty()) {
        in_out.server_name_acknowledged = true;
        return true;
      }
      array<server_name> names;
      if (!read_server_names(body, names)) return false;
      in_out.server_names = std::move(names);
      return true;
    }
    case extension_type::elliptic_curves: {
      array_const_ref<u8> list;
      if (!read_pair_list(body, list)) return false;
      array<named_curve> curves;
      for (i32 i = 0; i < list.size(); i += 2) {
        curves.push_back(static_cast<named_curve>(hidden::load_be16(list.data() + i)));
      }
      in_out.elliptic_curves = std::move(curves);
      return true;
    }
    case extension_type::ec_point_formats: {
      wire::reader reader(body);
      array_const_ref<u8> formats;
      if (!reader.read_vector8(1, 255, formats) || !reader.at_end()) return false;
      in_out.ec_point_formats = array<u8>(formats);
      return true;
    }
    case extension_type::signature_algorithms: {
      array_const_ref<u8> list;
      if (!read_pair_list(body, list)) return false;
      array<signature_and_hash_algorithm> pairs;
      for (i32 i = 0; i < list.size(); i += 2) pairs.push_back({list[i], list[i + 1]});
      in_out.signature_algorithms = std::move(pairs);
      return true;
    }
    case extension_type::use_srtp: {
      use_srtp_data srtp;
      if (!read_use_srtp(body, srtp)) return false;
      in_out.use_srtp = std::move(srtp);
      return true;
    }
    case extension_type::application_layer_protocol_negotiation: {
      array<array<u8>> names;
      if (!read_alpn(body, names)) return false;
      in_out.alpn_protocols = std::move(names);
      return true;
    }
    case extension_type::renegotiation_info: {
      wire::reader reader(body);
      array_const_ref<u8> connection;
      if (!reader.read_vector8(0, 255, connection) || !reader.at_end()) return false;
      in_out.renegotiation.present = true;
      in_out.renegotiation.renegotiated_connection = array<u8>(connection);
      return true;
    }
  }
  in_out.others.push_back(raw_extension{type, array<u8>(body)});
  return true;
}

bool read_extensions(array_const_ref<u8> rest, extensions& out) {
  return wire::read_value(rest, extensions(), out, nullptr, [](wire::reader& reader, extensions& block) {
    if (reader.at_end()) return true;  // no extensions
    array_const_ref<u8> extensions_bytes;
    if (!reader.read_vector16(0, 65535, extensions_bytes)) return false;
    type_set seen;
    wire::reader entries(extensions_bytes);
    while (!entries.at_end()) {
      u16 type = 0;
      array_const_ref<u8> body;
      if (!entries.read_u16(type) || !entries.read_vector16(0, 65535, body)) return false;
      if (!seen.insert(type) || !read_extension(type, body, block)) return false;
      block.order.push_back(type);
    }
    return true;
  });
}

}  // namespace orv::protocol::tls::hello

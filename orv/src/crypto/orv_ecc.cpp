#include "orv_ecc.h"

#include "orv_constant_time.h"
#include "orv_ecc_engine.h"
#include "orv_math_integer.h"
#include "orv_math_prime.h"
#include "orv_memory.h"
#include "orv_random_fortuna.h"

namespace orv::public_key_cryptography::ecc {

namespace {

using integer = math::unbounded_unsigned_integer;

// The largest scalar or coordinate: 66 bytes (secp521r1).
constexpr i32 kMaxBytes = 72;

// A fixed-size scratch buffer for secrets, wiped when it goes.
struct scratch {
  u8 bytes[kMaxBytes] = {};
  ~scratch() { orv::hidden::wipe(bytes, sizeof(bytes)); }
  array_ref<u8> first(i32 n) noexcept { return array_ref<u8>(bytes, n); }
};

// value right-aligned into `size` bytes; false when it needs more (leading
// zero bytes beyond `size` are allowed). Every byte is read.
bool fit(array_ref<u8> out, array_const_ref<u8> value) {
  const i32 size = out.size();
  u8 excess = 0;
  for (i32 i = 0; i < size; ++i) out[i] = 0;
  for (i32 i = 0; i < value.size(); ++i) {
    const i32 position = size - value.size() + i;
    if (position < 0) {
      excess |= value[i];
    } else {
      out[position] = value[i];
    }
  }
  return constant_time::declassified(excess) == 0;
}

// The private scalar, checked to lie in [1, n - 1].
bool load_private(array_ref<u8> out, const orv::hidden::secret_bytes& key, const hidden::engine& e) {
  const orv::hidden::secret_bytes::reader reader(key);
  return fit(out, reader.bytes()) && e.is_scalar(out);
}

// A uniform scalar in [1, n - 1] from the secure generator, by rejection:
// bits(n) random bits until the value is a scalar. A rejection reveals only
// that a discarded candidate was out of range.
void draw_scalar(array_ref<u8> out, const hidden::engine& e) {
  const i32 spare = 8 * out.size() - e.order_bits();
  do {
    random::fill(out);
    out[0] = static_cast<u8>(out[0] & (0xFF >> spare));
  } while (!e.is_scalar(out));
}

// The leftmost bits(n) bits of the digest as an integer (FIPS 186-4 6.4),
// in S bytes.
void digest_to_scalar(array_ref<u8> out, array_const_ref<u8> digest, const hidden::engine& e) {
  const i32 size = out.size();
  if (digest.size() < size) {
    (void)fit(out, digest);
    return;
  }
  for (i32 i = 0; i < size; ++i) out[i] = digest[i];
  const i32 shift = 8 * size - e.order_bits();
  if (shift == 0) return;
  for (i32 i = size - 1; i >= 0; --i) {
    const u8 above = i > 0 ? out[i - 1] : 0;
    out[i] = static_cast<u8>((out[i] >> shift) | (above << (8 - shift)));
  }
}

buffer<u8> uncompressed(array_const_ref<u8> x, array_const_ref<u8> y) {
  buffer<u8> encoded;
  encoded.grow(1 + x.size() + y.size());
  encoded[0] = 0x04;
  __builtin_memcpy(encoded.data() + 1, x.data(), x.size());
  __builtin_memcpy(encoded.data() + 1 + x.size(), y.data(), y.size());
  return encoded;
}

// A decoded public point that may take part in an operation: on the curve
// and not at infinity.
bool usable_point(affine_point& out, array_const_ref<u8> encoded, const curve& c) {
  return decode_point(out, encoded, c) && !out.at_infinity && is_on_curve(c, out);
}

// Words of a big-endian byte string, at least `min_bits` wide.
integer words_of(array_const_ref<u8> bytes, i32 min_bits = 0) {
  integer value;
  value.assign_bytes(bytes, min_bits);
  return value;
}

i32 bit_length(const integer& value) {
  const array_const_ref<u32> words = value.words();
  for (i32 i = 0; i < words.size(); ++i) {
    if (words[i] != 0) return 32 * (words.size() - i) - __builtin_clz(words[i]);
  }
  return 0;
}

bool less(const integer& a, const integer& b) {
  const i32 bits_a = bit_length(a);
  const i32 bits_b = bit_length(b);
  if (bits_a != bits_b) return bits_a < bits_b;
  const array_const_ref<u32> wa = a.words();
  const array_const_ref<u32> wb = b.words();
  for (i32 i = bits_a == 0 ? 0 : (bits_a + 31) / 32; i > 0; --i) {
    const u32 x = wa[wa.size() - i];
    const u32 y = wb[wb.size() - i];
    if (x != y) return x < y;
  }
  return false;
}

bool is_prime(const integer& value) {
  if (math::prime::is_well_known(value.words())) return true;
  const math::prime::cancel_hook never;
  const optional<bool> verdict =
      math::prime::is_probable_prime(value, math::prime::rounds_for_bits(bit_length(value)), never);
  return verdict.has_value() && *verdict;
}

// Explicit parameters, validated in full before they are used.
curve_pointer make_explicit_curve(const domain_parameters& parameters) {
  const integer p = words_of(parameters.p.ref());
  const i32 p_bits = bit_length(p);
  if (p_bits < 3 || p_bits > 576) return nullptr;
  const integer a = words_of(parameters.a.ref(), p_bits);
  const integer b = words_of(parameters.b.ref(), p_bits);
  const integer n = words_of(parameters.n.ref());
  if (!less(a, p) || !less(b, p) || bit_length(n) < 2 || bit_length(n) > p_bits + 1) return nullptr;
  const i32 width = (p_bits + 31) / 32;
  const i32 n_width = (bit_length(n) + 31) / 32;
  const integer zero = words_of(array_const_ref<u8>(), 32 * width);
  // Leading zero words dropped: p, a, b and G in p's word count, n in its own.
  hidden::curve_words words{p.words().sub(p.width() - width), a.words().sub(a.width() - width),
                            b.words().sub(b.width() - width), zero.words(),
                            zero.words(), n.words().sub(n.width() - n_width)};
  // A first engine without a base point decodes G.
  std::unique_ptr<hidden::engine> probe = hidden::make_engine(words, 0);
  if (probe == nullptr || !probe->is_smooth()) return nullptr;
  const curve probe_curve(std::move(probe), 0);
  affine_point g;
  if (!decode_point(g, parameters.g.ref(), probe_curve) || g.at_infinity || !is_on_curve(probe_curve, g)) {
    return nullptr;
  }
  if (!is_prime(p) || !is_prime(n)) return nullptr;
  const integer gx = words_of(g.x.ref(), 32 * width);
  const integer gy = words_of(g.y.ref(), 32 * width);
  words.gx = gx.words().sub(gx.width() - width);
  words.gy = gy.words().sub(gy.width() - width);
  std::unique_ptr<hidden::engine> made = hidden::make_engine(words, 0);
  if (made == nullptr || !made->is_in_subgroup(g.x.ref(), g.y.ref())) return nullptr;
  return std::make_unique<curve>(std::move(made), parameters.cofactor);
}

}  // namespace

curve::curve() = default;
curve::~curve() = default;
curve::curve(std::unique_ptr<hidden::engine> engine, u32 cofactor) noexcept
    : engine_(std::move(engine)), cofactor_(cofactor) {}

i32 curve::field_bytes() const noexcept {
  return engine_->field_bytes();
}
i32 curve::scalar_bytes() const noexcept {
  return engine_->scalar_bytes();
}
i32 curve::order_bits() const noexcept {
  return engine_->order_bits();
}

affine_point curve::base_point() const {
  affine_point g;
  g.at_infinity = false;
  g.x.grow(field_bytes());
  g.y.grow(field_bytes());
  engine_->base_point(g.x.ref(), g.y.ref());
  return g;
}

curve_pointer make_curve(const domain_parameters& parameters) {
  if (parameters.is_named()) {
    const curve_description* named = describe(parameters.id);
    if (named == nullptr) return nullptr;
    const hidden::curve_words words{named->p, named->a, named->b, named->gx, named->gy, named->n};
    std::unique_ptr<hidden::engine> made = hidden::make_engine(words, parameters.id);
    if (made == nullptr) return nullptr;
    return std::make_unique<curve>(std::move(made), named->cofactor);
  }
  if (parameters.is_explicit()) return make_explicit_curve(parameters);
  return nullptr;
}

buffer<u8> encode_point(const curve& c, const affine_point& p) {
  if (p.at_infinity) {
    const u8 zero = 0;
    return buffer<u8>(array_const_ref<u8>(&zero, 1));
  }
  scratch x;
  scratch y;
  (void)fit(x.first(c.field_bytes()), p.x.ref());
  (void)fit(y.first(c.field_bytes()), p.y.ref());
  return uncompressed(x.first(c.field_bytes()), y.first(c.field_bytes()));
}

bool decode_point(affine_point& out, array_const_ref<u8> encoded, const curve& c) {
  const i32 size = c.field_bytes();
  if (encoded.size() == 1 && encoded[0] == 0) {
    out.at_infinity = true;
    out.x.assign(array_const_ref<u8>());
    out.y.assign(array_const_ref<u8>());
    return true;
  }
  const hidden::engine& e = c.engine();
  if (encoded.size() == 2 * size + 1 && encoded[0] == 0x04) {
    const array_const_ref<u8> x = encoded.sub(1, size);
    const array_const_ref<u8> y = encoded.sub(1 + size, size);
    if (!e.is_field_element(x) || !e.is_field_element(y)) return false;
    out.at_infinity = false;
    out.x.assign(x);
    out.y.assign(y);
    return true;
  }
  if (encoded.size() == size + 1 && (encoded[0] == 0x02 || encoded[0] == 0x03)) {
    const array_const_ref<u8> x = encoded.sub(1, size);
    buffer<u8> y;
    y.grow(size);
    if (!e.decompress(x, encoded[0] - 2u, y.ref())) return false;
    out.at_infinity = false;
    out.x.assign(x);
    out.y = std::move(y);
    return true;
  }
  return false;
}

bool is_on_curve(const curve& c, const affine_point& p) {
  if (p.at_infinity) return true;
  scratch x;
  scratch y;
  const i32 size = c.field_bytes();
  return fit(x.first(size), p.x.ref()) && fit(y.first(size), p.y.ref()) &&
         c.engine().is_on_curve(x.first(size), y.first(size));
}

affine_point multiply(const curve& c, const affine_point& p, array_const_ref<u8> k) {
  affine_point result;
  const i32 size = c.field_bytes();
  scratch x;
  scratch y;
  scratch scalar;
  if (p.at_infinity || !fit(x.first(size), p.x.ref()) || !fit(y.first(size), p.y.ref()) ||
      !fit(scalar.first(c.scalar_bytes()), k)) {
    return result;
  }
  scratch out_x;
  scratch out_y;
  if (c.engine().multiply(out_x.first(size), out_y.first(size), x.first(size), y.first(size),
                          scalar.first(c.scalar_bytes()))) {
    result.at_infinity = false;
    result.x.assign(out_x.first(size));
    result.y.assign(out_y.first(size));
  }
  return result;
}

bool derive_public_key(buffer<u8>& out, const orv::hidden::secret_bytes& private_key, const curve& c) {
  const hidden::engine& e = c.engine();
  scratch d;
  if (!load_private(d.first(e.scalar_bytes()), private_key, e)) return false;
  scratch x;
  scratch y;
  (void)e.multiply_base(x.first(e.field_bytes()), y.first(e.field_bytes()), d.first(e.scalar_bytes()));
  out = uncompressed(x.first(e.field_bytes()), y.first(e.field_bytes()));
  return true;
}

u32 generate_key_pair(orv::hidden::secret_bytes& private_key, buffer<u8>& public_key, const curve_pointer& c) {
  if (c == nullptr) return codes::no_curve;
  const hidden::engine& e = c->engine();
  const i32 size = e.scalar_bytes();
  scratch d;
  draw_scalar(d.first(size), e);
  scratch x;
  scratch y;
  (void)e.multiply_base(x.first(e.field_bytes()), y.first(e.field_bytes()), d.first(size));
  // The minimal big-endian form (the key's length is public by nature).
  i32 skip = 0;
  while (skip < size - 1 && constant_time::declassified(d.bytes[skip]) == 0) ++skip;
  private_key.assign(d.first(size).sub(skip));
  public_key = uncompressed(x.first(e.field_bytes()), y.first(e.field_bytes()));
  return codes::done;
}

u32 sign(signature& out, array_const_ref<u8> digest, const orv::hidden::secret_bytes& private_key,
         const curve_pointer& c) {
  if (digest.empty()) return codes::empty_digest;
  if (private_key.empty()) return codes::bad_private_key;
  if (c == nullptr) return codes::no_curve;
  const hidden::engine& e = c->engine();
  const i32 size = e.scalar_bytes();
  scratch d;
  if (!load_private(d.first(size), private_key, e)) return codes::bad_private_key;
  scratch message;
  digest_to_scalar(message.first(size), digest, e);
  scratch k;
  scratch r;
  scratch s;
  do {
    draw_scalar(k.first(size), e);
  } while (!e.sign(r.first(size), s.first(size), message.first(size), d.first(size), k.first(size)));
  out.r.assign(r.first(size));
  out.s.assign(s.first(size));
  return codes::done;
}

u32 verify(const signature& value, array_const_ref<u8> digest, array_const_ref<u8> public_key,
           const curve_pointer& c) {
  if (digest.empty() || public_key.empty() || c == nullptr) return codes::unusable;
  affine_point q;
  if (!usable_point(q, public_key, *c)) return codes::unusable;
  const hidden::engine& e = c->engine();
  const i32 size = e.scalar_bytes();
  scratch r;
  scratch s;
  if (!fit(r.first(size), value.r.ref()) || !fit(s.first(size), value.s.ref()) || !e.is_scalar(r.first(size)) ||
      !e.is_scalar(s.first(size))) {
    return codes::invalid;
  }
  scratch message;
  digest_to_scalar(message.first(size), digest, e);
  return e.verify(r.first(size), s.first(size), message.first(size), q.x.ref(), q.y.ref()) ? codes::valid
                                                                                           : codes::invalid;
}

u32 compute_shared_secret(orv::hidden::secret_bytes& out, const orv::hidden::secret_bytes& private_key,
                          array_const_ref<u8> peer_public_key, const curve_pointer& c) {
  if (private_key.empty()) return codes::bad_private_key;
  if (peer_public_key.empty()) return codes::bad_peer_key;
  if (c == nullptr) return codes::no_curve;
  const hidden::engine& e = c->engine();
  scratch d;
  if (!load_private(d.first(e.scalar_bytes()), private_key, e)) return codes::bad_private_key;
  affine_point q;
  if (!usable_point(q, peer_public_key, *c)) return codes::bad_peer_key;
  // With a cofactor a point on the curve may lie outside the group of G
  // (small-subgroup attacks); with cofactor 1 every point is inside.
  if (c->cofactor() != 1 && !e.is_in_subgroup(q.x.ref(), q.y.ref())) return codes::bad_peer_key;
  scratch x;
  scratch y;
  const i32 size = e.field_bytes();
  if (!e.multiply(x.first(size), y.first(size), q.x.ref(), q.y.ref(), d.first(e.scalar_bytes()))) {
    return codes::shared_at_infinity;
  }
  out.assign(x.first(size));
  return codes::done;
}

}  // namespace orv::public_key_cryptography::ecc

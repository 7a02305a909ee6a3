#include "orv_g722_original.h"

#include <algorithm>
#include <cstring>

#include "orv_check.h"
#include "orv_g722_tables.h"

namespace orv::g722::original {
namespace {

using namespace detail;
using band = state::band;

// Every sign test compares the values shifted right arithmetically by 15,
// also for values beyond 16 bits.
inline bool same_sign(i32 x, i32 y) { return (x >> 15) == (y >> 15); }

// Plain 32-bit arithmetic: results beyond 32 bits wrap, as they always did.
inline i32 wrap(i64 value) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(value))); }
inline i32 mul(i32 a, i32 b) { return wrap(i64{a} * b); }

inline i32 clamp(i32 value, i32 low, i32 high) { return value < low ? low : (value > high ? high : value); }

// Scale factor from the log scale factor (offset 8 lower, 10 higher).
inline i32 scale(i32 nb, i32 offset) { return scale_factor(nb, offset); }

void adapt(band& b, i32 d) {
  const i32 r = wrap(i64{b.s} + d);
  const i32 p = wrap(i64{d} + b.sz);

  const i32 a1_times_4 = clamp(b.a[1] * 4, -32768, 32767);
  const i32 w = same_sign(p, b.p[1]) ? -a1_times_4 : a1_times_4;
  i32 a2 = ((b.a[2] * 32512) >> 15) + (same_sign(p, b.p[2]) ? 128 : -128) + ((w < 32767 ? w : 32767) >> 7);
  a2 = clamp(a2, -12288, 12288);
  const i32 bound = 15360 - a2;
  const i32 a1 = clamp(((b.a[1] * 32640) >> 15) + (same_sign(p, b.p[1]) ? 192 : -192), -bound, bound);
  b.a[1] = a1;
  b.a[2] = a2;

  for (i32 i = 1; i < 7; ++i) {
    b.sign[i] = d == 0 ? 0 : (same_sign(d, b.d[i]) ? 128 : -128);
    b.b[i] = ((b.b[i] * 32640) >> 15) + b.sign[i];
  }

  shift_delays(b.d, b.r, b.p, d, r, p);

  b.sp = wrap(i64{mul(a1, b.r[1]) >> 14} + (mul(a2, b.r[2]) >> 14));
  i32 zero = 0;
  for (i32 i = 1; i < 7; ++i) zero = wrap(i64{zero} + (mul(b.b[i], b.d[i]) >> 14));
  b.sz = zero;
  b.s = wrap(i64{b.sp} + zero);
}

i32 next_nb(i32 nb, i32 increment, i32 limit) { return clamp(increment + ((nb * 127) >> 7), 0, limit); }

}  // namespace

void reset(state& s) noexcept {
  std::memset(&s, 0, sizeof(s));
  s.lower.det = 32;
  s.higher.det = 8;
}

void encode(array_const_ref<i16> samples, array_ref<i16> codes, state& s) {
  const i32 pairs = samples.size() / 2;
  ORV_THROW_IF(codes.size() < pairs);
  band& lo = s.lower;
  band& hi = s.higher;
  for (i32 k = 0; k < pairs; ++k) {
    std::memmove(s.delay + 2, s.delay, 22 * sizeof(i32));
    s.delay[1] = samples.data()[2 * k];
    s.delay[0] = samples.data()[2 * k + 1];
    i32 xa = 0, xb = 0;
    for (i32 i = 0; i < 24; i += 2) {
      xa += s.delay[i] * qmf_taps[i];
      xb += s.delay[i + 1] * qmf_taps[i + 1];
    }
    const i32 xl = (xa + xb) >> 13;
    const i32 xh = (xa - xb) >> 13;

    const i32 el = static_cast<i32>(std::clamp<i64>(i64{xl} - lo.s, -32768, 32767));
    const i32 wl = el >= 0 ? el : -el - 1;
    i32 index = 1;
    while (index < 30 && wl >= ((lo.det * lower_levels[index]) >> 12)) ++index;
    const i32 il = el >= 0 ? lower_positive_codes[index] : lower_negative_codes[index];
    const i32 dlt = (lo.det * inverse_4bit[il >> 2]) >> 15;
    lo.nb = next_nb(lo.nb, lower_increment[lower_class[il >> 2]], lower_nb_limit);
    lo.det = scale(lo.nb, 8);
    adapt(lo, dlt);

    const i32 eh = wrap(i64{xh} - hi.s);
    const i32 wh = eh >= 0 ? eh : wrap(-i64{eh} - 1);
    const i32 mih = wh >= ((hi.det * higher_level) >> 12) ? 2 : 1;
    const i32 ih = eh >= 0 ? higher_positive_codes[mih] : higher_negative_codes[mih];
    const i32 dh = (hi.det * inverse_2bit[ih]) >> 15;
    hi.nb = next_nb(hi.nb, higher_increment[higher_class[ih]], higher_nb_limit);
    hi.det = scale(hi.nb, 10);
    adapt(hi, dh);

    codes.data()[k] = static_cast<i16>((ih << 6) | il);
  }
}

void decode(array_const_ref<i16> codes, array_ref<i16> samples, state& s) {
  ORV_THROW_IF(samples.size() / 2 < codes.size());
  band& lo = s.lower;
  band& hi = s.higher;
  i32* xd = s.delay;
  i32* xs = s.delay + 12;
  for (i32 k = 0; k < codes.size(); ++k) {
    const i32 code = codes.data()[k] & 0xFF;
    const i32 il = code & 0x3F;
    const i32 ih = code >> 6;

    const i32 rl = wrap(i64{lo.s} + ((lo.det * inverse_6bit[il]) >> 15));
    const i32 dlt = (lo.det * inverse_4bit[il >> 2]) >> 15;
    lo.nb = next_nb(lo.nb, lower_increment[lower_class[il >> 2]], lower_nb_limit);
    lo.det = scale(lo.nb, 8);
    adapt(lo, dlt);

    const i32 dh = (hi.det * inverse_2bit[ih]) >> 15;
    const i32 rh = wrap(i64{hi.s} + dh);
    hi.nb = next_nb(hi.nb, higher_increment[higher_class[ih]], higher_nb_limit);
    hi.det = scale(hi.nb, 10);
    adapt(hi, dh);

    std::memmove(xd + 1, xd, 11 * sizeof(i32));
    std::memmove(xs + 1, xs, 11 * sizeof(i32));
    xd[0] = wrap(i64{rl} - rh);
    xs[0] = wrap(i64{rl} + rh);
    i32 sum_d = 0, sum_s = 0;
    for (i32 i = 0; i < 12; ++i) {
      sum_d = wrap(i64{sum_d} + mul(xd[i], qmf_taps[2 * i]));
      sum_s = wrap(i64{sum_s} + mul(xs[i], qmf_taps[2 * i + 1]));
    }
    // The low 16 bits, unclamped, as earlier releases produced them.
    samples.data()[2 * k] = static_cast<i16>(static_cast<u16>(static_cast<u32>(sum_d >> 12)));
    samples.data()[2 * k + 1] = static_cast<i16>(static_cast<u16>(static_cast<u32>(sum_s >> 12)));
  }
}

}  // namespace orv::g722::original

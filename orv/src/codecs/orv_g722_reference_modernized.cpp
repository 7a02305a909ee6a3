#include "orv_g722_reference_modernized.h"

#include <cstring>

#include "orv_check.h"
#include "orv_g722_tables.h"

namespace orv::g722::reference_modernized {
namespace {

using namespace detail;

inline i32 clamp(i32 value, i32 low, i32 high) { return value < low ? low : (value > high ? high : value); }
inline i32 sat16(i32 value) { return clamp(value, -32768, 32767); }
// (a * b) >> 15 saturated: only -32768 * -32768 leaves the range.
inline i32 mult(i32 a, i32 b) { return sat16((a * b) >> 15); }

struct band {
  i32* a;
  i32* b;
  i32* d;
  i32* p;
  i32* r;
  i32& s;
  i32& sp;
  i32& sz;
};

// Block 4 of a band (reconstruction, pole and zero adaptation, delays,
// prediction) from the new quantized difference d. The band's words are
// read into locals first and written back once, so that no store can be
// taken for a change of a word still to be read.
inline void adapt(band b, i32 d) {
  const i32 r = sat16(b.s + d);
  const i32 p = sat16(d + b.sz);
  const i32 p1 = b.p[1], p2 = b.p[2];
  const i32 old_a1 = b.a[1], old_a2 = b.a[2];

  // Signs as the Recommendation tests them: 0 for non-negative, -1 for
  // negative 16-bit values.
  const i32 sg0 = p >> 15, sg1 = p1 >> 15, sg2 = p2 >> 15;
  i32 w = sat16(old_a1 * 4);
  if (sg0 == sg1) w = w == -32768 ? 32767 : -w;
  const i32 a2 = clamp(sat16(sat16((w >> 7) + (sg0 == sg2 ? 128 : -128)) + ((old_a2 * 32512) >> 15)), -12288, 12288);
  const i32 bound = 15360 - a2;
  const i32 a1 = clamp(sat16(((old_a1 * 32640) >> 15) + (sg0 == sg1 ? 192 : -192)), -bound, bound);

  i32 dl[7], bl[7];
  for (i32 i = 1; i < 7; ++i) {
    dl[i] = b.d[i];
    bl[i] = b.b[i];
  }
  const i32 step = d == 0 ? 0 : 128;
  const i32 sgd = d >> 15;
  for (i32 i = 1; i < 7; ++i) bl[i] = sat16(((dl[i] >> 15) == sgd ? step : -step) + ((bl[i] * 32640) >> 15));

  // DELAYA, then the zero filter over the shifted differences: d1 = d,
  // d_i = old d_(i-1).
  const i32 r2 = b.r[1];
  // The zero filter saturates after every term. The terms are formed
  // first and summed plainly; only when a partial sum leaves the 16-bit
  // range (rare: loud, fast-changing input) is the sum formed again step by
  // step with saturation.
  i32 term[7];
  for (i32 i = 6; i > 1; --i) term[i] = mult(bl[i], sat16(dl[i - 1] * 2));
  term[1] = mult(bl[1], sat16(d * 2));
  i32 zero = 0;
  u32 outside = 0;
  for (i32 i = 6; i > 0; --i) {
    zero += term[i];
    outside |= static_cast<u32>(zero + 32768) >> 16;
  }
  if (outside != 0) {
    zero = 0;
    for (i32 i = 6; i > 0; --i) zero = sat16(zero + term[i]);
  }
  const i32 pole = sat16(mult(a1, sat16(r * 2)) + mult(a2, sat16(r2 * 2)));

  b.a[1] = a1;
  b.a[2] = a2;
  for (i32 i = 1; i < 7; ++i) b.b[i] = bl[i];
  shift_delays(b.d, b.r, b.p, d, r, p);
  b.sp = pole;
  b.sz = zero;
  b.s = sat16(pole + zero);
}

inline i32 next_nbl(i32 il, i32 nbl) {
  return clamp(((nbl * 32512) >> 15) + lower_increment[lower_class[il >> 2]], 0, lower_nb_limit);
}
inline i32 next_nbh(i32 ih, i32 nbh) {
  return clamp(((nbh * 32512) >> 15) + higher_increment[higher_class[ih]], 0, higher_nb_limit);
}
inline i32 scale_lower(i32 nbl) { return (scale_table[static_cast<std::size_t>((nbl >> 6) + 64)] + 1) << 2; }
inline i32 scale_higher(i32 nbh) { return (scale_table[static_cast<std::size_t>(nbh >> 6)] + 1) << 2; }

void clear(state& s) {
  std::memset(&s, 0, sizeof(s));
  s.detl = 32;
  s.deth = 8;
}

}  // namespace

void reset_encoder(state& s) noexcept { clear(s); }
void reset_decoder(state& s) noexcept { clear(s); }

i32 encode(state& s, array_const_ref<i16> samples, array_ref<u8> codes) {
  const i32 pairs = samples.size() / 2;
  ORV_THROW_IF(codes.size() < pairs);
  if (s.transmit_ready == 0) {
    std::memset(s.transmit_delay, 0, sizeof(s.transmit_delay));
    s.transmit_ready = 1;
  }
  const band lo{s.al, s.bl, s.dlt, s.plt, s.rlt, s.sl, s.spl, s.szl};
  const band hi{s.ah, s.bh, s.dh, s.ph, s.rh, s.sh, s.sph, s.szh};
  const i16* in = samples.data();
  i32* x = s.transmit_delay;
  for (i32 k = 0; k < pairs; ++k) {
    // Transmit QMF. The sums cannot overflow 32 bits (at most 2^15 times
    // the taps' magnitude sum), so only the final limiting acts.
    std::memmove(x + 2, x, 22 * sizeof(i32));
    x[1] = in[2 * k];
    x[0] = in[2 * k + 1];
    i32 sum_a = 0, sum_b = 0;
    for (std::size_t i = 0; i < 12; ++i) {
      sum_a += x[2 * i] * even_taps[i];
      sum_b += x[2 * i + 1] * odd_taps[i];
    }
    const i32 xl = clamp((sum_a + sum_b) >> 14, -16384, 16383);
    const i32 xh = clamp((sum_a - sum_b) >> 14, -16384, 16383);

    // Lower band: QUANTL, INVQAL, LOGSCL, SCALEL, block 4.
    const i32 el = sat16(xl - s.sl);
    const i32 wl = el >= 0 ? el : -el - 1;
    const i32 detl = s.detl;
    i32 index = 1;
    while (index < 30 && wl >= ((lower_levels[index] * 8 * detl) >> 15)) ++index;
    const i32 il = el >= 0 ? lower_positive_codes[index] : lower_negative_codes[index];
    const i32 dlt = (detl * inverse_4bit[il >> 2]) >> 15;
    s.nbl = next_nbl(il, s.nbl);
    s.detl = scale_lower(s.nbl);
    adapt(lo, dlt);

    // Higher band: QUANTH, INVQAH, LOGSCH, SCALEH, block 4.
    const i32 eh = sat16(xh - s.sh);
    const i32 wh = eh >= 0 ? eh : -eh - 1;
    const i32 deth = s.deth;
    const i32 mih = wh >= ((higher_level * 8 * deth) >> 15) ? 2 : 1;
    const i32 ih = eh >= 0 ? higher_positive_codes[mih] : higher_negative_codes[mih];
    const i32 dh = (deth * inverse_2bit[ih]) >> 15;
    s.nbh = next_nbh(ih, s.nbh);
    s.deth = scale_higher(s.nbh);
    adapt(hi, dh);

    codes.data()[k] = static_cast<u8>((ih << 6) | il);
  }
  return pairs;
}

i32 decode(state& s, array_const_ref<u8> codes, array_ref<i16> samples, i32 mode) {
  ORV_THROW_IF(samples.size() / 2 < codes.size());
  if (s.receive_ready == 0) {
    std::memset(s.receive_delay, 0, sizeof(s.receive_delay));
    s.receive_ready = 1;
  }
  const band lo{s.al, s.bl, s.dlt, s.plt, s.rlt, s.sl, s.spl, s.szl};
  const band hi{s.ah, s.bh, s.dh, s.ph, s.rh, s.sh, s.sph, s.szh};
  i32* xd = s.receive_delay;
  i32* xs = s.receive_delay + 12;
  i16* out = samples.data();
  for (i32 k = 0; k < codes.size(); ++k) {
    const i32 code = codes.data()[k];
    const i32 il = code & 0x3F;
    const i32 ih = code >> 6;

    const i32 detl = s.detl;
    i32 wd;
    if (mode == 0 || mode == 1) {
      wd = inverse_6bit[il];
    } else if (mode == 2) {
      wd = inverse_5bit[il >> 1];
    } else {
      wd = inverse_4bit[il >> 2];
    }
    const i32 rl = clamp(s.sl + ((detl * wd) >> 15), -16384, 16383);
    const i32 dlt = (detl * inverse_4bit[il >> 2]) >> 15;
    s.nbl = next_nbl(il, s.nbl);
    s.detl = scale_lower(s.nbl);
    adapt(lo, dlt);

    const i32 dh = (s.deth * inverse_2bit[ih]) >> 15;
    const i32 rh = clamp(s.sh + dh, -16384, 16383);
    s.nbh = next_nbh(ih, s.nbh);
    s.deth = scale_higher(s.nbh);
    adapt(hi, dh);

    // Receive QMF; the 32-bit sums cannot overflow, and shifting them left
    // by 4 with saturation before taking the high half is clamping >> 12.
    std::memmove(xd + 1, xd, 11 * sizeof(i32));
    std::memmove(xs + 1, xs, 11 * sizeof(i32));
    xd[0] = sat16(rl - rh);
    xs[0] = sat16(rl + rh);
    i32 sum_d = 0, sum_s = 0;
    for (std::size_t i = 0; i < 12; ++i) {
      sum_d += xd[i] * even_taps[i];
      sum_s += xs[i] * odd_taps[i];
    }
    out[2 * k] = static_cast<i16>(sat16(sum_d >> 11));
    out[2 * k + 1] = static_cast<i16>(sat16(sum_s >> 11));
  }
  return 2 * codes.size();
}

}  // namespace orv::g722::reference_modernized

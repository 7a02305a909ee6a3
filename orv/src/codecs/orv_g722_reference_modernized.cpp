#include "orv_g722_reference_modernized.h"

#include <cstring>

#include "orv_check.h"
#include "orv_g722_tables.h"

namespace orv::g722::reference_modernized {
namespace {

using namespace detail;

#define ORV_G722_INLINE [[gnu::always_inline]] inline

ORV_G722_INLINE i32 clamp(i32 value, i32 low, i32 high) { return value < low ? low : (value > high ? high : value); }
ORV_G722_INLINE i32 sat16(i32 value) { return clamp(value, -32768, 32767); }
// Sign words (0 for non-negative, -1 for negative) compared without a
// branch: the signs follow the signal and a branch would mispredict about
// half the time. differ(x, y) is 0 when the signs agree, -1 when not.
ORV_G722_INLINE i32 differ(i32 sign_x, i32 sign_y) { return sign_x ^ sign_y; }
// +value when the signs agree, -value when not.
ORV_G722_INLINE i32 signed_by(i32 differ_mask, i32 value) { return (value ^ differ_mask) - differ_mask; }

// Bounds that let block 4 skip saturations the Recommendation performs but
// that can never act on a state reached from reset. Each band's scale factor
// is at most the largest table entry, so a quantized difference d stays
// below 2^14 in magnitude: 2 * d needs no limiting and (b * 2d) >> 15
// neither, nor can six such terms leave 32 bits.
constexpr i32 max_scale = [] {
  i32 m = 0;
  for (const i16 v : scale_table) m = v > m ? v : m;
  return (m + 1) << 2;
}();
static_assert((max_scale * 20456) >> 15 < 16384, "lower-band difference fits 15 bits");
static_assert((max_scale * 7408) >> 15 < 16384, "higher-band difference fits 15 bits");

// One band's predictor words, in a local copy of the state during a call.
struct band {
  i32* a;
  i32* b;
  i32* d;
  i32* p;
  i32* r;
  i32* s;
  i32* sp;
  i32* sz;
};

// Block 4 of a band (reconstruction, pole and zero adaptation, delays,
// prediction) from the new quantized difference dq.
ORV_G722_INLINE void adapt(const band& band_words, i32 dq) {
  i32* const a = band_words.a;
  i32* const b = band_words.b;
  i32* const d = band_words.d;
  i32* const p = band_words.p;
  i32* const r = band_words.r;
  const i32 rn = sat16(*band_words.s + dq);
  const i32 pn = sat16(dq + *band_words.sz);
  const i32 p1 = p[1], p2 = p[2];
  const i32 old_a1 = a[1], old_a2 = a[2];

  // Signs as the Recommendation tests them: 0 for non-negative, -1 for
  // negative 16-bit values.
  const i32 sg0 = pn >> 15, sg1 = p1 >> 15, sg2 = p2 >> 15;
  // UPPOL2. |a1| <= 27648 and |a2| <= 12288 (their limits below), so only
  // 4 * a1 can leave 16 bits; negating -32768 gives 32767.
  const i32 w = sat16(old_a1 * 4);
  const i32 d01 = differ(sg0, sg1);
  const i32 wd = clamp(signed_by(~d01, w), -32768, 32767);
  const i32 a2 = clamp((wd >> 7) + signed_by(differ(sg0, sg2), 128) + ((old_a2 * 32512) >> 15), -12288, 12288);
  // UPPOL1.
  const i32 bound = 15360 - a2;
  const i32 a1 = clamp(((old_a1 * 32640) >> 15) + signed_by(d01, 192), -bound, bound);

  // UPZERO: b * 32640 >> 15 maps [-32768, 32767] into [-32640, 32639], so
  // adding +-128 never leaves 16 bits.
  const i32 step = dq == 0 ? 0 : 128;
  const i32 sgd = dq >> 15;
  i32 bl[7];
  for (i32 i = 1; i < 7; ++i) bl[i] = signed_by(differ(d[i] >> 15, sgd), step) + ((b[i] * 32640) >> 15);

  // FILTEZ over the shifted differences (d1 = dq, d_i = old d_(i-1)). It
  // limits after every term; the terms are summed plainly and, only when a
  // partial sum leaves the 16-bit range (rare: loud, fast-changing input),
  // summed again with limiting.
  const i32 t6 = (bl[6] * (d[5] * 2)) >> 15;
  const i32 t5 = (bl[5] * (d[4] * 2)) >> 15;
  const i32 t4 = (bl[4] * (d[3] * 2)) >> 15;
  const i32 t3 = (bl[3] * (d[2] * 2)) >> 15;
  const i32 t2 = (bl[2] * (d[1] * 2)) >> 15;
  const i32 t1 = (bl[1] * (dq * 2)) >> 15;
  const i32 z6 = t6, z5 = z6 + t5, z4 = z5 + t4, z3 = z4 + t3, z2 = z3 + t2, z1 = z2 + t1;
  const u32 outside = (static_cast<u32>(z5 + 32768) | static_cast<u32>(z4 + 32768) | static_cast<u32>(z3 + 32768) |
                       static_cast<u32>(z2 + 32768) | static_cast<u32>(z1 + 32768)) >>
                      16;
  i32 zero = z1;
  if (outside != 0) [[unlikely]] {
    zero = sat16(sat16(sat16(sat16(sat16(t6 + t5) + t4) + t3) + t2) + t1);
  }
  // FILTEP: |a1|, |a2| < 2^15, so the products need no limiting, their sum
  // does.
  const i32 pole = sat16(((a1 * sat16(rn * 2)) >> 15) + ((a2 * sat16(r[1] * 2)) >> 15));

  a[1] = a1;
  a[2] = a2;
  for (i32 i = 1; i < 7; ++i) b[i] = bl[i];
  d[6] = d[5];
  d[5] = d[4];
  d[4] = d[3];
  d[3] = d[2];
  d[2] = d[1];
  d[1] = d[0] = dq;
  r[2] = r[1];
  r[1] = r[0] = rn;
  p[2] = p1;
  p[1] = p[0] = pn;
  *band_words.sp = pole;
  *band_words.sz = zero;
  *band_words.s = sat16(pole + zero);
}

// LOGSCL/LOGSCH with the code's increment in one table, and SCALEL/SCALEH
// as one table of scale factors.
constexpr std::array<i16, 16> lower_step = [] {
  std::array<i16, 16> t{};
  for (std::size_t i = 0; i < 16; ++i) t[i] = lower_increment[lower_class[i]];
  return t;
}();
constexpr std::array<i16, 4> higher_step = [] {
  std::array<i16, 4> t{};
  for (std::size_t i = 0; i < 4; ++i) t[i] = higher_increment[higher_class[i]];
  return t;
}();
constexpr std::array<i32, 353> det_table = [] {
  std::array<i32, 353> t{};
  for (std::size_t i = 0; i < 353; ++i) t[i] = (scale_table[i] + 1) << 2;
  return t;
}();
ORV_G722_INLINE i32 next_nbl(i32 il, i32 nbl) {
  return clamp(((nbl * 32512) >> 15) + lower_step[static_cast<std::size_t>(il >> 2)], 0, lower_nb_limit);
}
ORV_G722_INLINE i32 next_nbh(i32 ih, i32 nbh) {
  return clamp(((nbh * 32512) >> 15) + higher_step[static_cast<std::size_t>(ih)], 0, higher_nb_limit);
}
ORV_G722_INLINE i32 scale_lower(i32 nbl) { return det_table[static_cast<std::size_t>((nbl >> 6) + 64)]; }
ORV_G722_INLINE i32 scale_higher(i32 nbh) { return det_table[static_cast<std::size_t>(nbh >> 6)]; }

band lower_band(state& s) { return band{s.al, s.bl, s.dlt, s.plt, s.rlt, &s.sl, &s.spl, &s.szl}; }
band higher_band(state& s) { return band{s.ah, s.bh, s.dh, s.ph, s.rh, &s.sh, &s.sph, &s.szh}; }

void clear(state& s) {
  std::memset(&s, 0, sizeof(s));
  s.detl = 32;
  s.deth = 8;
}

// The QMF works on blocks of up to this many sample pairs.
constexpr i32 kBlock = 160;

// The taps in the order the sums below read them: the transmit QMF's two
// outputs are xa + xb = sum h(m) x(m) and xa - xb = sum (-1)^m h(m) x(m),
// with x(m) the input m samples older; reading the inputs oldest first turns
// both into plain dot products (the taps are symmetric). The receive QMF's
// two filters, likewise, oldest first.
constexpr std::array<i16, 24> transmit_sum_taps = [] {
  std::array<i16, 24> t{};
  for (std::size_t m = 0; m < 24; ++m) t[m] = qmf_taps[23 - m];
  return t;
}();
constexpr std::array<i16, 24> transmit_difference_taps = [] {
  std::array<i16, 24> t{};
  for (std::size_t m = 0; m < 24; ++m) t[m] = static_cast<i16>((m % 2 == 0 ? -1 : 1) * qmf_taps[23 - m]);
  return t;
}();
// The receive filters have 12 taps; four leading zeros make 16, a whole
// number of vector lanes, so the compiler's cheap vectorizer takes them.
constexpr std::array<i16, 16> receive_even_taps = [] {
  std::array<i16, 16> t{};
  for (std::size_t i = 0; i < 12; ++i) t[4 + i] = qmf_taps[2 * (11 - i)];
  return t;
}();
constexpr std::array<i16, 16> receive_odd_taps = [] {
  std::array<i16, 16> t{};
  for (std::size_t i = 0; i < 12; ++i) t[4 + i] = qmf_taps[2 * (11 - i) + 1];
  return t;
}();

// Integer dot products; the sums cannot overflow 32 bits (at most 2^15
// times the taps' magnitude sum), so their order is free.
template <std::size_t N>
ORV_G722_INLINE i32 dot(const i16* x, const std::array<i16, N>& taps) {
  i32 sum = 0;
  for (std::size_t i = 0; i < N; ++i) sum += i32{x[i]} * taps[i];
  return sum;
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
  // A local copy: the code bytes written below may not alias it, so the
  // compiler keeps the predictor in registers.
  state st = s;
  const band lo = lower_band(st);
  const band hi = higher_band(st);
  const i16* in = samples.data();
  u8* out = codes.data();
  // The 24 older inputs (oldest first), then the block's.
  i16 line[24 + 2 * kBlock];
  for (i32 m = 0; m < 24; ++m) line[m] = static_cast<i16>(st.transmit_delay[23 - m]);
  i32 xl[kBlock], xh[kBlock];
  for (i32 done = 0; done < pairs;) {
    const i32 n = pairs - done < kBlock ? pairs - done : kBlock;
    std::memcpy(line + 24, in + 2 * done, static_cast<std::size_t>(2 * n) * sizeof(i16));
    // Transmit QMF; only the final limiting acts.
    for (i32 k = 0; k < n; ++k) {
      const i16* x = line + 2 + 2 * k;
      xl[k] = clamp(dot(x, transmit_sum_taps) >> 14, -16384, 16383);
      xh[k] = clamp(dot(x, transmit_difference_taps) >> 14, -16384, 16383);
    }
    for (i32 k = 0; k < n; ++k) {
      // Lower band: QUANTL, INVQAL, LOGSCL, SCALEL, block 4.
      const i32 el = sat16(xl[k] - st.sl);
      const i32 wl = el >= 0 ? el : -el - 1;
      const i32 detl = st.detl;
      i32 index = 1;
      while (index < 30 && wl >= ((lower_levels[index] * 8 * detl) >> 15)) ++index;
      const i32 il = el >= 0 ? lower_positive_codes[index] : lower_negative_codes[index];
      const i32 dlt = (detl * inverse_4bit[il >> 2]) >> 15;
      st.nbl = next_nbl(il, st.nbl);
      st.detl = scale_lower(st.nbl);
      adapt(lo, dlt);

      // Higher band: QUANTH, INVQAH, LOGSCH, SCALEH, block 4.
      const i32 eh = sat16(xh[k] - st.sh);
      const i32 wh = eh >= 0 ? eh : -eh - 1;
      const i32 deth = st.deth;
      const i32 mih = wh >= ((higher_level * 8 * deth) >> 15) ? 2 : 1;
      const i32 ih = eh >= 0 ? higher_positive_codes[mih] : higher_negative_codes[mih];
      const i32 dh = (deth * inverse_2bit[ih]) >> 15;
      st.nbh = next_nbh(ih, st.nbh);
      st.deth = scale_higher(st.nbh);
      adapt(hi, dh);

      out[done + k] = static_cast<u8>((ih << 6) | il);
    }
    std::memmove(line, line + 2 * n, 24 * sizeof(i16));
    done += n;
  }
  for (i32 m = 0; m < 24; ++m) st.transmit_delay[m] = line[23 - m];
  s = st;
  return pairs;
}

namespace {

// The decoding loop for one lower-band mode (0 or 1: 64 kbit/s, 2: 56,
// 3: 48), so that the choice is made once per call.
template <i32 Mode>
void decode_blocks(state& st, const u8* in, i32 count, i16* out) {
  const band lo = lower_band(st);
  const band hi = higher_band(st);
  // Each receive filter's 12 older inputs (oldest first, after four zeros
  // that meet the zero taps), then the block's.
  i16 difference[16 + kBlock] = {}, sum[16 + kBlock] = {};
  for (i32 i = 0; i < 12; ++i) {
    difference[4 + i] = static_cast<i16>(st.receive_delay[11 - i]);
    sum[4 + i] = static_cast<i16>(st.receive_delay[12 + 11 - i]);
  }
  for (i32 done = 0; done < count;) {
    const i32 n = count - done < kBlock ? count - done : kBlock;
    for (i32 k = 0; k < n; ++k) {
      const i32 code = in[done + k];
      const i32 il = code & 0x3F;
      const i32 ih = code >> 6;

      const i32 detl = st.detl;
      i32 wd;
      if constexpr (Mode == 1) {
        wd = inverse_6bit[il];
      } else if constexpr (Mode == 2) {
        wd = inverse_5bit[il >> 1];
      } else {
        wd = inverse_4bit[il >> 2];
      }
      const i32 rl = clamp(st.sl + ((detl * wd) >> 15), -16384, 16383);
      const i32 dlt = (detl * inverse_4bit[il >> 2]) >> 15;
      st.nbl = next_nbl(il, st.nbl);
      st.detl = scale_lower(st.nbl);
      adapt(lo, dlt);

      const i32 dh = (st.deth * inverse_2bit[ih]) >> 15;
      const i32 rh = clamp(st.sh + dh, -16384, 16383);
      st.nbh = next_nbh(ih, st.nbh);
      st.deth = scale_higher(st.nbh);
      adapt(hi, dh);

      difference[16 + k] = static_cast<i16>(sat16(rl - rh));
      sum[16 + k] = static_cast<i16>(sat16(rl + rh));
    }
    // Receive QMF; shifting the 32-bit sums left by 4 with saturation
    // before taking the high half is clamping >> 12 (here >> 11 with the
    // taps' factor 2 folded in).
    i16* to = out + 2 * done;
    for (i32 k = 0; k < n; ++k) {
      to[2 * k] = static_cast<i16>(sat16(dot(difference + 1 + k, receive_even_taps) >> 11));
      to[2 * k + 1] = static_cast<i16>(sat16(dot(sum + 1 + k, receive_odd_taps) >> 11));
    }
    std::memmove(difference, difference + n, 16 * sizeof(i16));
    std::memmove(sum, sum + n, 16 * sizeof(i16));
    done += n;
  }
  for (i32 i = 0; i < 12; ++i) {
    st.receive_delay[i] = difference[15 - i];
    st.receive_delay[12 + i] = sum[15 - i];
  }
}

}  // namespace

i32 decode(state& s, array_const_ref<u8> codes, array_ref<i16> samples, i32 mode) {
  ORV_THROW_IF(samples.size() / 2 < codes.size());
  if (s.receive_ready == 0) {
    std::memset(s.receive_delay, 0, sizeof(s.receive_delay));
    s.receive_ready = 1;
  }
  state st = s;
  if (mode == 0 || mode == 1) {
    decode_blocks<1>(st, codes.data(), codes.size(), samples.data());
  } else if (mode == 2) {
    decode_blocks<2>(st, codes.data(), codes.size(), samples.data());
  } else {
    decode_blocks<3>(st, codes.data(), codes.size(), samples.data());
  }
  s = st;
  return 2 * codes.size();
}

}  // namespace orv::g722::reference_modernized

#include "orv_g722_reference.h"

#include <cstring>

#include "orv_check.h"
#include "orv_g722_tables.h"

namespace orv::g722::reference {
namespace {

using namespace detail;

// The basic operators of the Recommendation's fixed-point arithmetic.
i16 saturate(i32 value) {
  return static_cast<i16>(value > 32767 ? 32767 : (value < -32768 ? -32768 : value));
}
i16 add(i16 a, i16 b) { return saturate(i32{a} + b); }
i16 sub(i16 a, i16 b) { return saturate(i32{a} - b); }
i16 mult(i16 a, i16 b) { return saturate((i32{a} * b) >> 15); }
i16 negate(i16 a) { return a == -32768 ? i16{32767} : static_cast<i16>(-a); }
i16 shl(i16 a, i32 n) { return saturate(i32{a} * (1 << n)); }
i16 shr(i16 a, i32 n) { return static_cast<i16>(a >> n); }
i32 l_saturate(i64 value) {
  return static_cast<i32>(value > INT32_MAX ? INT32_MAX : (value < INT32_MIN ? INT32_MIN : value));
}
i32 l_add(i32 a, i32 b) { return l_saturate(i64{a} + b); }
i32 l_sub(i32 a, i32 b) { return l_saturate(i64{a} - b); }
i32 l_mac(i32 acc, i16 a, i16 b) { return l_add(acc, i32{a} * b * 2); }
i32 l_shl(i32 a, i32 n) {
  for (; n > 0; --n) a = l_add(a, a);
  return a;
}
i16 extract_high(i32 a) { return static_cast<i16>(a >> 16); }

i16 limit(i16 value, i16 low, i16 high) { return value < low ? low : (value > high ? high : value); }

// One band's predictor variables, viewed in the state.
struct band {
  i16* a;  // a[1], a[2]
  i16* b;  // b[1..6]
  i16& det;
  i16* d;  // quantized differences, d[0] the newest
  i16& nb;
  i16* p;  // partial reconstructed signal
  i16* r;  // reconstructed signal
  i16& s;
  i16& sp;
  i16& sz;
};

band lower(state& s) { return band{s.al, s.bl, s.detl, s.dlt, s.nbl, s.plt, s.rlt, s.sl, s.spl, s.szl}; }
band higher(state& s) { return band{s.ah, s.bh, s.deth, s.dh, s.nbh, s.ph, s.rh, s.sh, s.sph, s.szh}; }

// QUANTL: the 6-bit lower-band code of the difference signal.
i16 quantl(i16 el, i16 detl) {
  const i16 wd = el >= 0 ? el : sub(32767, static_cast<i16>(el & 32767));
  i32 index = 1;
  while (index < 30 && wd >= mult(static_cast<i16>(lower_levels[index] << 3), detl)) ++index;
  return el >= 0 ? lower_positive_codes[index] : lower_negative_codes[index];
}

// QUANTH: the 2-bit higher-band code.
i16 quanth(i16 eh, i16 deth) {
  const i16 wd = eh >= 0 ? eh : sub(32767, static_cast<i16>(eh & 32767));
  const i32 index = wd >= mult(static_cast<i16>(higher_level << 3), deth) ? 2 : 1;
  return eh >= 0 ? higher_positive_codes[index] : higher_negative_codes[index];
}

// LOGSCL / LOGSCH: leak the log scale factor and add the code's increment.
i16 logscl(i16 il, i16 nbl) {
  const i16 wd = mult(nbl, 32512);
  return limit(add(wd, lower_increment[lower_class[il >> 2]]), 0, lower_nb_limit);
}
i16 logsch(i16 ih, i16 nbh) {
  const i16 wd = mult(nbh, 32512);
  return limit(add(wd, higher_increment[higher_class[ih]]), 0, higher_nb_limit);
}

// SCALEL / SCALEH: the scale factor from the log scale factor.
i16 scalel(i16 nbl) { return shl(add(scale_table[static_cast<std::size_t>(shr(nbl, 6) + 64)], 1), 2); }
i16 scaleh(i16 nbh) { return shl(add(scale_table[static_cast<std::size_t>(shr(nbh, 6))], 1), 2); }

// Block 4 of a band, from the new quantized difference d: RECONS, PARREC,
// UPPOL2, UPPOL1, UPZERO, DELAYA, FILTEP, FILTEZ, PREDIC.
void adapt(band b, i16 d) {
  const i16 r = add(b.s, d);
  const i16 p = add(d, b.sz);

  // UPPOL2
  const i16 sg0 = shr(p, 15), sg1 = shr(b.p[1], 15), sg2 = shr(b.p[2], 15);
  const i16 wd1 = shl(b.a[1], 2);
  i16 wd2 = sg0 == sg1 ? negate(wd1) : wd1;
  wd2 = shr(wd2, 7);
  const i16 wd3 = sg0 == sg2 ? 128 : -128;
  const i16 a2 = limit(add(add(wd2, wd3), mult(b.a[2], 32512)), -12288, 12288);

  // UPPOL1
  i16 a1 = add(mult(b.a[1], 32640), sg0 == sg1 ? 192 : -192);
  const i16 bound = sub(15360, a2);
  a1 = limit(a1, negate(bound), bound);
  b.a[1] = a1;
  b.a[2] = a2;

  // UPZERO
  const i16 step = d == 0 ? 0 : 128;
  const i16 sgd = shr(d, 15);
  for (i32 i = 1; i < 7; ++i) {
    const i16 change = shr(b.d[i], 15) == sgd ? step : negate(step);
    b.b[i] = add(change, mult(b.b[i], 32640));
  }

  // DELAYA
  shift_delays(b.d, b.r, b.p, d, r, p);

  // FILTEP
  const i16 pole1 = mult(b.a[1], add(b.r[1], b.r[1]));
  const i16 pole2 = mult(b.a[2], add(b.r[2], b.r[2]));
  b.sp = add(pole1, pole2);

  // FILTEZ
  i16 zero = 0;
  for (i32 i = 6; i > 0; --i) zero = add(zero, mult(b.b[i], add(b.d[i], b.d[i])));
  b.sz = zero;

  // PREDIC
  b.s = add(b.sp, b.sz);
}

void reset_bands(state& s) {
  std::memset(&s, 0, sizeof(s));
  s.detl = 32;
  s.deth = 8;
}

// Transmit QMF: the two sub-band signals of the pair (x0 earlier).
void transmit_qmf(state& s, i16 x0, i16 x1, i16& xl, i16& xh) {
  if (s.transmit_ready == 0) {
    std::memset(s.transmit_delay, 0, sizeof(s.transmit_delay));
    s.transmit_ready = 1;
  }
  i16* x = s.transmit_delay;  // x[0] the newest input sample
  for (i32 i = 23; i > 1; --i) x[i] = x[i - 2];
  x[1] = x0;
  x[0] = x1;
  i32 sum_a = 0, sum_b = 0;
  for (i32 i = 0; i < 24; i += 2) {
    sum_a = l_mac(sum_a, x[i], qmf_taps[i]);
    sum_b = l_mac(sum_b, x[i + 1], qmf_taps[i + 1]);
  }
  xl = limit(extract_high(l_shl(l_add(sum_a, sum_b), 1)), -16384, 16383);
  xh = limit(extract_high(l_shl(l_sub(sum_a, sum_b), 1)), -16384, 16383);
}

// Receive QMF: two output samples from the reconstructed sub-band signals.
void receive_qmf(state& s, i16 rl, i16 rh, i16& out0, i16& out1) {
  if (s.receive_ready == 0) {
    std::memset(s.receive_delay, 0, sizeof(s.receive_delay));
    s.receive_ready = 1;
  }
  i16* xd = s.receive_delay;       // rl - rh, xd[0] the newest
  i16* xs = s.receive_delay + 12;  // rl + rh
  for (i32 i = 11; i > 0; --i) {
    xd[i] = xd[i - 1];
    xs[i] = xs[i - 1];
  }
  xd[0] = sub(rl, rh);
  xs[0] = add(rl, rh);
  i32 sum_d = 0, sum_s = 0;
  for (i32 i = 0; i < 12; ++i) {
    sum_d = l_mac(sum_d, xd[i], qmf_taps[2 * i]);
    sum_s = l_mac(sum_s, xs[i], qmf_taps[2 * i + 1]);
  }
  out0 = extract_high(l_shl(sum_d, 4));
  out1 = extract_high(l_shl(sum_s, 4));
}

}  // namespace

void reset_encoder(state& s) noexcept { reset_bands(s); }
void reset_decoder(state& s) noexcept { reset_bands(s); }

i32 encode(array_const_ref<i16> samples, array_ref<i16> codes, state& s) {
  const i32 pairs = samples.size() / 2;
  ORV_THROW_IF(codes.size() < pairs);
  for (i32 k = 0; k < pairs; ++k) {
    i16 xl, xh;
    transmit_qmf(s, samples.data()[2 * k], samples.data()[2 * k + 1], xl, xh);

    const band lo = lower(s);
    const i16 el = sub(xl, s.sl);
    const i16 il = quantl(el, s.detl);
    const i16 dlt = mult(s.detl, inverse_4bit[shr(il, 2)]);
    s.nbl = logscl(il, s.nbl);
    s.detl = scalel(s.nbl);
    adapt(lo, dlt);

    const band hi = higher(s);
    const i16 eh = sub(xh, s.sh);
    const i16 ih = quanth(eh, s.deth);
    const i16 dh = mult(s.deth, inverse_2bit[ih]);
    s.nbh = logsch(ih, s.nbh);
    s.deth = scaleh(s.nbh);
    adapt(hi, dh);

    codes.data()[k] = static_cast<i16>((ih << 6) | il);
  }
  return pairs;
}

i32 decode(array_const_ref<i16> codes, array_ref<i16> samples, i32 mode, state& s) {
  ORV_THROW_IF(samples.size() / 2 < codes.size());
  for (i32 k = 0; k < codes.size(); ++k) {
    const i16 code = static_cast<i16>(codes.data()[k] & 0xFF);
    const i16 il = static_cast<i16>(code & 0x3F);
    const i16 ih = shr(code, 6);

    // Lower band: the output uses the mode's code width, the predictor the
    // 4-bit code.
    i16 wd;
    if (mode == 0 || mode == 1) {
      wd = inverse_6bit[il];
    } else if (mode == 2) {
      wd = inverse_5bit[shr(il, 1)];
    } else {
      wd = inverse_4bit[shr(il, 2)];
    }
    const i16 rl = limit(add(s.sl, mult(s.detl, wd)), -16384, 16383);
    const i16 dlt = mult(s.detl, inverse_4bit[shr(il, 2)]);
    s.nbl = logscl(il, s.nbl);
    s.detl = scalel(s.nbl);
    adapt(lower(s), dlt);

    const i16 dh = mult(s.deth, inverse_2bit[ih]);
    const i16 rh = limit(add(s.sh, dh), -16384, 16383);
    s.nbh = logsch(ih, s.nbh);
    s.deth = scaleh(s.nbh);
    adapt(higher(s), dh);

    receive_qmf(s, rl, rh, samples.data()[2 * k], samples.data()[2 * k + 1]);
  }
  return 2 * codes.size();
}

}  // namespace orv::g722::reference

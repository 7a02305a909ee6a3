#include "orv_spectral_noise_subtractor.h"

#include <array>
#include <cmath>
#include <cstring>

#include "orv_check.h"
#include "orv_sample_format.h"

namespace orv::dsp {

// The buffers of one frame size. Subclasses own the storage (one allocation
// each) and the transform of 2N real samples.
class spectral_noise_subtractor3::core::workspace {
 public:
  virtual ~workspace() = default;
  // Windows the previous and current frames into the block and transforms
  // it into `spectrum` (N + 1 complex bins, interleaved).
  virtual void analyse() noexcept = 0;
  // Inverse transform of `spectrum` in place: afterwards it holds the 2N
  // output samples.
  virtual void synthesise() noexcept = 0;

  i32 n = 0;
  float weight = 1.0f;  // subtraction weight
  float* previous = nullptr;
  float* current = nullptr;
  float* overlap = nullptr;
  float* spectrum = nullptr;
  float* magnitude = nullptr;
  float* phase = nullptr;
  float* noise_part = nullptr;
  float* noise = nullptr;
  float* clean = nullptr;
};

template <i32 N>
class spectral_noise_subtractor3::core::workspace_ final : public workspace {
  static_assert(N >= 4 && (N & (N - 1)) == 0);

 public:
  workspace_() {
    n = N;
    previous = previous_.data();
    current = current_.data();
    overlap = overlap_.data();
    spectrum = spectrum_.data();
    magnitude = magnitude_.data();
    phase = phase_.data();
    noise_part = noise_part_.data();
    noise = noise_.data();
    clean = clean_.data();
    // Bit reversal of log2(N) bits, the FFT twiddles of each stage (for half
    // size h: angle pi * j / h, at table offset h), the real-split twiddles
    // (angle pi * k / N) and the periodic Hamming window.
    i32 bits = 0;
    while ((1 << bits) < N) ++bits;
    for (i32 i = 0; i < N; ++i) {
      i32 r = 0;
      for (i32 b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[static_cast<std::size_t>(i)] = static_cast<u16>(r);
    }
    for (i32 h = 1; h < N; h <<= 1) {
      for (i32 j = 0; j < h; ++j) {
        const double angle = M_PI * j / h;
        stage_cos_[static_cast<std::size_t>(h + j)] = static_cast<float>(std::cos(angle));
        stage_sin_[static_cast<std::size_t>(h + j)] = static_cast<float>(std::sin(angle));
      }
    }
    for (i32 k = 0; k <= N / 2; ++k) {
      const double angle = M_PI * k / N;
      split_cos_[static_cast<std::size_t>(k)] = static_cast<float>(std::cos(angle));
      split_sin_[static_cast<std::size_t>(k)] = static_cast<float>(std::sin(angle));
    }
    for (i32 i = 0; i < 2 * N; ++i) {
      window_[static_cast<std::size_t>(i)] = static_cast<float>(0.54 - 0.46 * std::cos(2 * M_PI * i / (2 * N)));
    }
  }

  void analyse() noexcept override {
    for (i32 i = 0; i < N; ++i) {
      block_[static_cast<std::size_t>(i)] = previous_[static_cast<std::size_t>(i)] * window_[static_cast<std::size_t>(i)];
      block_[static_cast<std::size_t>(N + i)] =
          current_[static_cast<std::size_t>(i)] * window_[static_cast<std::size_t>(N + i)];
    }
    forward();
  }

  void synthesise() noexcept override { inverse(); }

 private:
  // In-place complex FFT of N points over interleaved re/im; the sign is -1
  // for the forward direction, +1 for the inverse (unscaled).
  void fft(float* z, float sign) noexcept {
    for (i32 i = 0; i < N; ++i) {
      const i32 r = reversed_[static_cast<std::size_t>(i)];
      if (r > i) {
        std::swap(z[2 * i], z[2 * r]);
        std::swap(z[2 * i + 1], z[2 * r + 1]);
      }
    }
    for (i32 h = 1; h < N; h <<= 1) {
      for (i32 j = 0; j < h; ++j) {
        const float wr = stage_cos_[static_cast<std::size_t>(h + j)];
        const float wi = sign * stage_sin_[static_cast<std::size_t>(h + j)];
        for (i32 i = j; i < N; i += 2 * h) {
          float* a = z + 2 * i;
          float* b = z + 2 * (i + h);
          const float tr = b[0] * wr - b[1] * wi;
          const float ti = b[0] * wi + b[1] * wr;
          b[0] = a[0] - tr;
          b[1] = a[1] - ti;
          a[0] += tr;
          a[1] += ti;
        }
      }
    }
  }

  // The 2N real samples in block_ to the N + 1 bins in spectrum_.
  void forward() noexcept {
    float* z = block_.data();  // pairs: even sample real, odd sample imaginary
    fft(z, -1.0f);
    float* x = spectrum_.data();
    const float r0 = z[0], i0 = z[1];
    for (i32 k = 1; k < N / 2; ++k) {
      const i32 m = N - k;
      const float ar = z[2 * k], ai = z[2 * k + 1];
      const float br = z[2 * m], bi = z[2 * m + 1];
      // Even part E = (Z[k] + conj Z[N-k]) / 2, odd part O = (Z[k] - conj
      // Z[N-k]) / 2i; X[k] = E + e^(-i pi k / N) O and X[N-k] = conj(E) -
      // e^(i pi (N-k) / N)... written for both bins of the pair.
      const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
      const float or_ = 0.5f * (ai + bi), oi = -0.5f * (ar - br);
      const float c = split_cos_[static_cast<std::size_t>(k)], s = split_sin_[static_cast<std::size_t>(k)];
      // e^(-i theta) * O
      const float tr = or_ * c + oi * s;
      const float ti = oi * c - or_ * s;
      x[2 * k] = er + tr;
      x[2 * k + 1] = ei + ti;
      x[2 * m] = er - tr;
      x[2 * m + 1] = -(ei - ti);
    }
    x[N] = z[N];  // bin N/2 is the conjugate of complex bin N/2
    x[N + 1] = -z[N + 1];
    x[0] = r0 + i0;
    x[1] = 0.0f;
    x[2 * N] = r0 - i0;
    x[2 * N + 1] = 0.0f;
  }

  // The N + 1 bins in spectrum_ back to 2N real samples, in spectrum_.
  void inverse() noexcept {
    float* x = spectrum_.data();
    float* z = block_.data();
    const float x0 = x[0], xn = x[2 * N];
    for (i32 k = 1; k < N / 2; ++k) {
      const i32 m = N - k;
      const float ar = x[2 * k], ai = x[2 * k + 1];
      const float br = x[2 * m], bi = x[2 * m + 1];
      // E = (X[k] + conj X[N-k]) / 2, O = e^(i pi k / N) (X[k] - conj
      // X[N-k]) / 2, Z[k] = E + i O; Z[N-k] follows from the conjugate pair.
      const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
      const float dr = 0.5f * (ar - br), di = 0.5f * (ai + bi);
      const float c = split_cos_[static_cast<std::size_t>(k)], s = split_sin_[static_cast<std::size_t>(k)];
      const float or_ = dr * c - di * s;
      const float oi = dr * s + di * c;
      z[2 * k] = er - oi;
      z[2 * k + 1] = ei + or_;
      z[2 * m] = er + oi;
      z[2 * m + 1] = -ei + or_;
    }
    z[N] = x[N];
    z[N + 1] = -x[N + 1];
    z[0] = 0.5f * (x0 + xn);
    z[1] = 0.5f * (x0 - xn);
    fft(z, 1.0f);
    const float scale = 1.0f / N;
    for (i32 i = 0; i < 2 * N; ++i) x[i] = z[i] * scale;
  }

  std::array<float, N> previous_{};
  std::array<float, N> current_{};
  std::array<float, N> overlap_{};
  std::array<float, 2 * N + 2> spectrum_{};
  std::array<float, N + 1> magnitude_{};
  std::array<float, N + 1> phase_{};
  std::array<float, N + 1> noise_part_{};
  std::array<float, N + 1> noise_{};
  std::array<float, N + 1> clean_{};
  std::array<float, 2 * N + 2> block_{};
  std::array<u16, N> reversed_{};
  std::array<float, N> stage_cos_{};
  std::array<float, N> stage_sin_{};
  std::array<float, N / 2 + 1> split_cos_{};
  std::array<float, N / 2 + 1> split_sin_{};
  std::array<float, 2 * N> window_{};
};

namespace {

using workspace = spectral_noise_subtractor3::core::workspace;

std::unique_ptr<workspace> workspace_for(i32 sample_rate) {
  using core = spectral_noise_subtractor3::core;
  if (sample_rate <= 8000) return std::make_unique<core::workspace_<128>>();
  if (sample_rate <= 16000) return std::make_unique<core::workspace_<256>>();
  if (sample_rate <= 32000) return std::make_unique<core::workspace_<512>>();
  return std::make_unique<core::workspace_<1024>>();
}

// 1.08: the sum of two half-overlapped periodic Hamming windows.
constexpr float kWindowSum = 1.08f;
constexpr float kFloor = 0.03f;        // no bin below 0.03 of the noise (about -30 dB)
constexpr float kNoiseMemory = 0.92f;  // noise tracking
constexpr float kNoiseUpdate = 0.07999998f;  // 1 - 0.92 in single precision

}  // namespace

spectral_noise_subtractor3::spectral_noise_subtractor3(i32 sample_rate) : workspace_(workspace_for(sample_rate)) {}

spectral_noise_subtractor3::~spectral_noise_subtractor3() = default;

i32 spectral_noise_subtractor3::frame_size() const noexcept { return workspace_->n; }

void spectral_noise_subtractor3::process(array_ref<i16> out, array_const_ref<i16> in) {
  workspace& w = *workspace_;
  const i32 n = w.n;
  ORV_THROW_IF(in.size() != n || out.size() != n);
  i64 energy = 0;
  for (const i16 sample : in) energy += i32{sample} * sample;

  if (energy == 0) {
    if (frames_ > 0) {
      frames_ = 0;
      std::memset(w.overlap, 0, static_cast<std::size_t>(n) * sizeof(float));
      std::memset(w.clean, 0, static_cast<std::size_t>(n + 1) * sizeof(float));
    }
    std::memset(out.data(), 0, static_cast<std::size_t>(n) * sizeof(i16));
    return;
  }
  if (frames_ == 0) {
    for (i32 i = 0; i < n; ++i) w.previous[i] = in.data()[i] * static_cast<float>(sample16_scale);
    std::memset(out.data(), 0, static_cast<std::size_t>(n) * sizeof(i16));
    frames_ = 1;
    return;
  }
  for (i32 i = 0; i < n; ++i) w.current[i] = in.data()[i] * static_cast<float>(sample16_scale);

  w.analyse();
  for (i32 k = 0; k <= n; ++k) {
    const float re = w.spectrum[2 * k], im = w.spectrum[2 * k + 1];
    w.magnitude[k] = std::hypot(re, im);
    w.phase[k] = std::atan2(im, re);
  }
  if (frames_ == 1) {
    std::memcpy(w.noise, w.magnitude, static_cast<std::size_t>(n + 1) * sizeof(float));
    std::memset(w.magnitude, 0, static_cast<std::size_t>(n + 1) * sizeof(float));
    frames_ = 2;
  } else {
    subtract();
  }
  for (i32 k = 0; k <= n; ++k) {
    w.spectrum[2 * k] = w.magnitude[k] * std::cos(w.phase[k]);
    w.spectrum[2 * k + 1] = w.magnitude[k] * std::sin(w.phase[k]);
  }
  w.synthesise();
  const float* y = w.spectrum;
  for (i32 j = 0; j < n; ++j) {
    out.data()[j] = to_sample16(y[j] / kWindowSum + w.overlap[j]);
    w.overlap[j] = y[n + j] / kWindowSum;
  }
  std::swap(w.previous, w.current);
}

void spectral_noise_subtractor3::subtract() noexcept {
  workspace& w = *workspace_;
  const i32 n = w.n;
  float* m = w.magnitude;
  float* d = w.noise;
  float* c = w.clean;
  float* p = w.noise_part;

  float energy = 0.0f;
  for (i32 k = 0; k <= n; ++k) {
    const float sum = d[k] + c[k];
    p[k] = d[k] * m[k] / (sum > 1e-6f ? sum : 1e-6f);
    energy += m[k] * m[k];
  }
  // Both ends of the half spectrum count once, the bins between twice.
  energy = 2.0f * energy - m[0] * m[0] - m[n] * m[n];
  // The squared magnitudes before subtraction live on in `clean` until step
  // 7 (clean is read only in step 1).
  for (i32 k = 0; k <= n; ++k) {
    c[k] = m[k] * m[k];
    const float cleaned = m[k] - w.weight * p[k];
    const float floor = kFloor * d[k];
    m[k] = cleaned > floor ? cleaned : floor;
    d[k] = kNoiseMemory * d[k] + kNoiseUpdate * p[k];
  }
  float noise_energy = 0.0f;
  for (i32 k = 0; k <= n; ++k) noise_energy += d[k] * d[k];
  noise_energy = 2.0f * noise_energy - d[0] * d[0] - d[n] * d[n];
  float snr;
  if (noise_energy <= 0.0f) {
    snr = 25.0f;
  } else {
    const float r = energy / noise_energy - 1.0f;
    snr = r > 0.001f ? 10.0f * std::log10(r) : -30.0f;
  }
  const float over = 5.0f - 4.0f * snr / 20.0f;
  // The clean estimate keeps at least 0.03 of the noise magnitude: squared,
  // (0.03 D)^2. (0.03 D^2 would hold it at 0.17 of the noise, and matched
  // noise would then fall by only about 17 dB instead of to the 0.03 floor.)
  for (i32 k = 0; k <= n; ++k) {
    const float d2 = d[k] * d[k];
    const float a = kFloor * kFloor * d2;
    const float b = c[k] - over * d2;
    c[k] = std::sqrt(a > b ? a : b);
  }
}

}  // namespace orv::dsp

// orv_amrwb_encoder_dtx.cpp: the AMR-WB DTX transmit side (3GPP TS 26.193
// with the comfort-noise parameters of TS 26.192; see
// orv_amrwb_encoder_dtx.h).
#include "orv_amrwb_encoder_dtx.h"

#include <cmath>

#include "orv_amrwb_decoder_tables.h"

namespace orv::amrwb_enc {
namespace {

namespace t = amrwb_tables;

constexpr f32 kUnitsPerHz = 2.56f;
constexpr f64 kOutlierRatio = 2.25;
constexpr f32 kEnergyVariation = 1.406f;   // log2 units summed over the history
constexpr f32 kSpectralVariation = 5147609.0f;

// Energy offset by requested mode: the speech modes' excitation is scaled
// down on the decoder side by these amounts (log2 units).
constexpr f32 kEnergyOffset[9] = {-1.7969f, -1.3984f, -1.1016f, -1.0f, -0.9531f, -0.8984f, -0.8984f, -0.8984f, -0.8984f};

// Comfort-noise ISF mean in Hz (TS 26.204).
constexpr f32 kNoiseMeanIsf[kOrder] = {186.625259f,  429.613403f,  864.525085f,  1276.010254f,
                                       1648.228394f, 2039.998535f, 2420.943115f, 2828.022461f,
                                       3214.584961f, 3575.200195f, 3944.685303f, 4338.971191f,
                                       4743.657227f, 5149.993164f, 5533.081055f, 1485.457031f};

// Index into the 28-entry distance table: the distances from the newest
// vector to the 7 others come first, then those from the second newest to
// the 6 older ones, and so on (column c holds 7 - c entries).
constexpr i32 column_start(i32 c) noexcept { return c * 7 - c * (c - 1) / 2; }

// Age of each history slot as a column of the distance table: column 0 is
// the newest vector. Moves the table on by one vector and adds the
// distances of the newest one.
void update_distances(amrwb_dtx_state& s) noexcept {
  // The oldest vector (column 7) leaves: take its distances out of the
  // sums of the others; column c's distance to it is its last entry.
  for (i32 c = 0; c < kDtxHistory - 1; ++c) s.distance_sums[c] -= s.distances[column_start(c) + 6 - c];
  for (i32 c = kDtxHistory - 1; c > 0; --c) s.distance_sums[c] = s.distance_sums[c - 1];
  s.distance_sums[0] = 0.0f;
  // Column c (7 - c entries) becomes column c + 1 (6 - c entries): its
  // entries but the last (the distance to the leaving vector) move over.
  for (i32 c = kDtxHistory - 3; c >= 0; --c) {
    for (i32 e = 6 - c - 1; e >= 0; --e) s.distances[column_start(c + 1) + e] = s.distances[column_start(c) + e];
  }
  const f32* newest = s.isf_history[s.history_position];
  i32 slot = s.history_position;
  for (i32 age = 1; age < kDtxHistory; ++age) {
    slot = slot == 0 ? kDtxHistory - 1 : slot - 1;
    f32 distance = 0.0f;
    for (i32 i = 0; i < kOrder; ++i) {
      const f32 difference = newest[i] - s.isf_history[slot][i];
      distance += difference * difference;
    }
    s.distances[age - 1] = distance;
    s.distance_sums[0] += distance;
    s.distance_sums[age] += distance;
  }
}

// The history slots of the two outliers (-1 for none) and the most
// central vector.
void find_outliers(const amrwb_dtx_state& s, i32 (&slots)[3]) noexcept {
  i32 largest = 0;
  i32 smallest = 0;
  for (i32 c = 1; c < kDtxHistory; ++c) {
    if (s.distance_sums[c] > s.distance_sums[largest]) largest = c;
    if (s.distance_sums[c] < s.distance_sums[smallest]) smallest = c;
  }
  i32 second = -1;
  f32 second_sum = -100000000.0f;
  for (i32 c = 0; c < kDtxHistory; ++c) {
    if (c != largest && s.distance_sums[c] > second_sum) {
      second = c;
      second_sum = s.distance_sums[c];
    }
  }
  const f32 minimum = s.distance_sums[smallest];
  const i32 ages[3] = {largest, second, smallest};
  for (i32 k = 0; k < 3; ++k) {
    slots[k] = s.history_position - ages[k];
    if (slots[k] < 0) slots[k] += kDtxHistory;
  }
  // An outlier only counts when it lies well away from the centre.
  if (static_cast<f32>(s.distance_sums[largest] / kOutlierRatio) <= minimum) slots[0] = -1;
  if (static_cast<f32>(second_sum / kOutlierRatio) <= minimum) slots[1] = -1;
}

void quantise_noise_isf(f32* isf, i16* indices) noexcept {
  f32 target[kOrder];
  for (i32 i = 0; i < kOrder; ++i) target[i] = (isf[i] - kNoiseMeanIsf[i]) * kUnitsPerHz;
  f32 distance = 0.0f;
  indices[0] = static_cast<i16>(search_nearest(&target[0], t::isf_noise_1, 2, 64, distance));
  indices[1] = static_cast<i16>(search_nearest(&target[2], t::isf_noise_2, 3, 64, distance));
  indices[2] = static_cast<i16>(search_nearest(&target[5], t::isf_noise_3, 3, 64, distance));
  indices[3] = static_cast<i16>(search_nearest(&target[8], t::isf_noise_4, 4, 32, distance));
  indices[4] = static_cast<i16>(search_nearest(&target[12], t::isf_noise_5, 4, 32, distance));
}

}  // namespace

void amrwb_dtx_reset(amrwb_dtx_state& s) noexcept {
  s = amrwb_dtx_state{};
  for (auto& vector : s.isf_history) {
    for (i32 i = 0; i < kOrder; ++i) vector[i] = kInitialIsf[i];
  }
  s.hangover_count = kDtxHangover;
  s.elapsed_count = kDtxElapsedThreshold;
}

void amrwb_dtx_hangover(amrwb_dtx_state& s, i16 vad_flag, i16& mode) noexcept {
  s.elapsed_count = static_cast<i16>(static_cast<u16>(s.elapsed_count) + 1u);  // wraps like the 16-bit reference
  if (vad_flag != 0) {
    s.hangover_count = kDtxHangover;
    return;
  }
  if (s.hangover_count == 0) {
    s.elapsed_count = 0;
    mode = kModeSid;
    return;
  }
  --s.hangover_count;
  // A short time since the last comfort-noise update: no extra hangover.
  if (s.elapsed_count + s.hangover_count < kDtxElapsedThreshold) mode = kModeSid;
}

void amrwb_dtx_buffer(amrwb_dtx_state& s, const f32* isf, f32 energy, i16 requested_mode) noexcept {
  s.history_position = static_cast<i16>((s.history_position + 1) % kDtxHistory);
  for (i32 i = 0; i < kOrder; ++i) s.isf_history[s.history_position][i] = isf[i];
  const i32 mode = requested_mode >= 0 && requested_mode < 9 ? requested_mode : 8;
  const f64 log_energy = std::log10((energy + 1e-10f) / f64{kFrame}) / std::log10(2.0);
  s.log_energy_history[s.history_position] = static_cast<f32>(log_energy) + kEnergyOffset[mode];
}

void amrwb_dtx_sid(amrwb_dtx_state& s, i16*& parameters) noexcept {
  f32 mean_energy = 0.0f;
  for (f32 e : s.log_energy_history) mean_energy += e * 0.125f;

  update_distances(s);
  i32 slots[3];
  find_outliers(s, slots);
  f32 isf[kOrder] = {};
  for (i32 slot = 0; slot < kDtxHistory; ++slot) {
    const bool outlier = slot == slots[0] || slot == slots[1];
    const f32* vector = s.isf_history[outlier ? slots[2] : slot];
    for (i32 i = 0; i < kOrder; ++i) isf[i] += vector[i];
  }
  for (f32& v : isf) v /= static_cast<f32>(kDtxHistory);

  quantise_noise_isf(isf, parameters);
  // Energy index: 6 bits over -2 .. 22 log2 units. The float is limited
  // before the conversion so that no energy is out of range for it.
  f32 scaled = (mean_energy + 2.0f) * 2.625f;
  if (!(scaled >= 0.0f)) scaled = 0.0f;
  if (scaled > 63.0f) scaled = 63.0f;
  parameters[5] = static_cast<i16>(scaled);

  f32 spectral = 0.0f;
  for (f32 sum : s.distance_sums) spectral += sum;
  f32 variation = 0.0f;
  for (f32 e : s.log_energy_history) variation += std::fabs(e - mean_energy);
  parameters[6] = static_cast<i16>(spectral > kSpectralVariation || variation > kEnergyVariation ? 1 : 0);
  parameters += kSidParameters;
}

}  // namespace orv::amrwb_enc

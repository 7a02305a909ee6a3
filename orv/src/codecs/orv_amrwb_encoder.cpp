// orv_amrwb_encoder.cpp: the AMR-WB encoder's frame interface (see the
// header): homing, masking, the core, the DTX frame types and packing.
#include "orv_amrwb_encoder.h"

#include <algorithm>
#include <memory>

#include "orv_amrwb_encoder_core.h"

namespace orv {

namespace {

// Frame types of the transmit side (3GPP TS 26.193).
enum class amrwb_tx_type : i16 { speech = 0, sid_first = 1, sid_update = 2, no_data = 3 };

constexpr u8 kNoDataOctet = 0x7c;  // FT 15, Q 1
constexpr i16 kHomingSample = 0x0008;
constexpr i32 kNoDataFrameType = 15;
constexpr i32 kLargestFrame = 61;

}  // namespace

struct amrwb_encoder {
  i16 sid_update_counter = 3;
  amrwb_tx_type previous_frame_type = amrwb_tx_type::speech;
  amrwb_enc::amrwb_vad_state vad{};
  amrwb_enc::amrwb_dtx_state dtx{};
  amrwb_enc::amrwb_enc_state core{};
};

amrwb_encoder* amrwb_encoder_create() {
  auto encoder = std::make_unique<amrwb_encoder>();
  encoder->core.vad = &encoder->vad;
  encoder->core.dtx = &encoder->dtx;
  amrwb_enc::amrwb_core_reset(encoder->core, 1);
  return encoder.release();
}

void amrwb_encoder_destroy(amrwb_encoder** handle) noexcept {
  if (handle != nullptr) delete *handle;
}

i32 amrwb_encode(amrwb_encoder** handle, array_ref<u8> out, array_ref<i16> speech, u16 mode, u16 dtx) noexcept {
  if (out.size() < kLargestFrame || speech.size() < kAmrwbFrameSamples) return 0;
  amrwb_encoder* encoder = handle != nullptr ? *handle : nullptr;
  if (encoder == nullptr || mode >= kAmrwbSpeechModes) {
    out[0] = kNoDataOctet;
    return 1;
  }
  i16 parameters[kAmrwbParameters] = {};
  const i16 requested_mode = static_cast<i16>(mode);
  i32 pack_type = requested_mode;
  amrwb_tx_type frame_type = amrwb_tx_type::speech;

  const bool homing = std::all_of(speech.data(), speech.data() + kAmrwbFrameSamples,
                                  [](i16 sample) { return sample == kHomingSample; });
  if (homing) {
    amrwb_enc::amrwb_core_reset(encoder->core, 1);
    encoder->sid_update_counter = 3;
    encoder->previous_frame_type = amrwb_tx_type::speech;
    const array_const_ref<i16> homing_frame = amrwb_homing_parameters(requested_mode);
    std::copy(homing_frame.data(), homing_frame.data() + homing_frame.size(), parameters);
  } else {
    // The codec carries 14-bit audio; the caller's buffer is masked too.
    for (i32 i = 0; i < kAmrwbFrameSamples; ++i) speech[i] = static_cast<i16>(speech[i] & 0xfffc);
    i16 used_mode = requested_mode;
    (void)amrwb_enc::amrwb_core_encode(used_mode, speech.data(), parameters, encoder->core, static_cast<i16>(dtx));
    if (used_mode != kAmrwbSidMode) {
      encoder->sid_update_counter = 8;
    } else {
      --encoder->sid_update_counter;
      pack_type = kAmrwbSidMode;
      if (encoder->previous_frame_type == amrwb_tx_type::speech) {
        frame_type = amrwb_tx_type::sid_first;
        encoder->sid_update_counter = 3;
      } else if (encoder->sid_update_counter == 0) {
        frame_type = amrwb_tx_type::sid_update;
        encoder->sid_update_counter = 8;
      } else {
        frame_type = amrwb_tx_type::no_data;
        pack_type = kNoDataFrameType;
      }
    }
    encoder->previous_frame_type = frame_type;
  }
  return amrwb_pack_frame(pack_type, array_const_ref<i16>(parameters, kAmrwbParameters),
                          frame_type == amrwb_tx_type::sid_update, requested_mode, out);
}

}  // namespace orv

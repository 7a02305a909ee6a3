// orv_amrwb_receive.cpp: DTX receive handler and concealment counters of the
// AMR-WB decoder (see the header).
#include "orv_amrwb_receive.h"

namespace orv {
namespace {

// Comfort noise older than this many frames without a SID update is muted.
constexpr i16 kMaxFramesWithoutSid = 50;
// A hangover of more than this many frames since the last renewal of the
// comfort-noise parameters is analysed backwards from the speech history.
constexpr u8 kHangoverAnalysisThreshold = 30;
constexpr u8 kHangoverFrames = 7;
constexpr i16 kSilentNonSpeechFrames = 7;
constexpr u8 kMaxBadFrameState = 6;
constexpr u8 kBadFrameStateAfterComfortNoise = 5;

bool is_sid(amrwb_rx_type rx) noexcept {
  return rx == amrwb_rx_type::sid_first || rx == amrwb_rx_type::sid_update || rx == amrwb_rx_type::sid_bad;
}

}  // namespace

amrwb_dtx_state amrwb_dtx_receive(amrwb_dtx_receive_state& s, amrwb_rx_type rx) noexcept {
  const bool in_comfort_noise = s.global_state != amrwb_dtx_state::speech;
  amrwb_dtx_state next = amrwb_dtx_state::speech;
  if (is_sid(rx) || (in_comfort_noise && (rx == amrwb_rx_type::no_data || rx == amrwb_rx_type::speech_bad ||
                                          rx == amrwb_rx_type::speech_lost))) {
    next = amrwb_dtx_state::dtx;
    if (s.global_state == amrwb_dtx_state::dtx_mute &&
        (rx == amrwb_rx_type::sid_bad || rx == amrwb_rx_type::sid_first || rx == amrwb_rx_type::speech_lost ||
         rx == amrwb_rx_type::no_data)) {
      next = amrwb_dtx_state::dtx_mute;
    }
    if (s.frames_since_sid < 32767) ++s.frames_since_sid;
    if (s.frames_since_sid > kMaxFramesWithoutSid && rx != amrwb_rx_type::sid_update) {
      next = amrwb_dtx_state::dtx_mute;
    }
  } else {
    s.frames_since_sid = 0;
  }

  if (s.data_updated == 0 && rx == amrwb_rx_type::sid_update) s.elapsed_frames = 0;
  if (s.elapsed_frames < 127) ++s.elapsed_frames;
  s.hangover_added = 0;

  const bool from_silent_encoder =
      is_sid(rx) || (rx == amrwb_rx_type::no_data && (in_comfort_noise || s.non_speech_frames >= kSilentNonSpeechFrames));
  if (!from_silent_encoder) {
    s.hangover = kHangoverFrames;
  } else if (s.elapsed_frames > kHangoverAnalysisThreshold) {
    s.hangover_added = 1;
    s.elapsed_frames = 0;
    s.hangover = 0;
  } else if (s.hangover == 0) {
    s.elapsed_frames = 0;
  } else {
    --s.hangover;
  }

  if (next != amrwb_dtx_state::speech) {
    s.sid_frame = 0;
    s.valid_data = 0;
    if (rx == amrwb_rx_type::sid_first) {
      s.sid_frame = 1;
    } else if (rx == amrwb_rx_type::sid_update) {
      s.sid_frame = 1;
      s.valid_data = 1;
    } else if (rx == amrwb_rx_type::sid_bad) {
      s.sid_frame = 1;
      s.hangover_added = 0;
    }
  }
  return next;
}

amrwb_frame_condition amrwb_condition_of(amrwb_rx_type rx) noexcept {
  switch (rx) {
    case amrwb_rx_type::speech_bad:
    case amrwb_rx_type::speech_probably_degraded:
      return amrwb_frame_condition::bad_usable;
    case amrwb_rx_type::speech_lost:
    case amrwb_rx_type::no_data:
      return amrwb_frame_condition::bad_unusable;
    default:
      return amrwb_frame_condition::good;
  }
}

void amrwb_count_bad_frame(amrwb_bad_frame_counters& c, bool bad, amrwb_dtx_state previous_global_state) noexcept {
  if (bad) {
    if (c.state < kMaxBadFrameState) ++c.state;
  } else {
    c.state = static_cast<u8>(c.state >> 1);
  }
  if (previous_global_state == amrwb_dtx_state::dtx) {
    c.state = kBadFrameStateAfterComfortNoise;
    c.previous_bad_frame = 0;
  } else if (previous_global_state == amrwb_dtx_state::dtx_mute) {
    c.state = kBadFrameStateAfterComfortNoise;
    c.previous_bad_frame = 1;
  }
}

void amrwb_count_voice_activity(i16& vad_history, i16& non_speech_frames, bool bad, i16 vad_flag) noexcept {
  if (!bad) {
    if (vad_flag == 0) {
      if (vad_history < 32767) ++vad_history;
      non_speech_frames = static_cast<i16>(static_cast<u16>(non_speech_frames) + 1u);
    } else {
      vad_history = 0;
      non_speech_frames = 0;
    }
  } else if (non_speech_frames > 0) {
    non_speech_frames = static_cast<i16>(static_cast<u16>(non_speech_frames) + 1u);
  }
}

}  // namespace orv

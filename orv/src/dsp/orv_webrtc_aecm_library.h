// orv_webrtc_aecm_library.h: the C interface of the mobile echo canceller in
// libwebrtc-audio-processing 0.3, which Debian builds and links but whose
// header (echo_control_mobile.h) it does not install. The prototypes are the
// library's published ones; the link and the smoke test of the wrapper catch
// a library that no longer matches them.
// Every function returns 0, or -1 on failure, after which
// WebRtcAecm_get_error_code gives the instance's code 12000..12004.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct AecmConfig {
  std::int16_t cngMode;   // comfort noise generation: 0 off, 1 on
  std::int16_t echoMode;  // suppression aggressiveness, 0 to 4
};

void* WebRtcAecm_Create();
void WebRtcAecm_Free(void* instance);
std::int32_t WebRtcAecm_Init(void* instance, std::int32_t sample_rate);
std::int32_t WebRtcAecm_set_config(void* instance, AecmConfig config);
std::int32_t WebRtcAecm_BufferFarend(void* instance, const std::int16_t* farend, std::size_t count);
std::int32_t WebRtcAecm_get_error_code(void* instance);
std::int32_t WebRtcAecm_Process(void* instance, const std::int16_t* nearend_noisy, const std::int16_t* nearend_clean,
                                std::int16_t* out, std::size_t count, std::int16_t sound_card_delay_ms);
}

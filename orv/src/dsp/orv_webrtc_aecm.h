// orv_webrtc_aecm.h: the capture path's echo canceller, a wrapper around the
// mobile acoustic echo canceller (AECM) of webrtc-audio-processing.
// The render thread hands far-end (speaker) samples to bufferSpeaker(); the
// capture thread hands microphone samples, optionally with a
// noise-suppressed copy, to process() and gets the echo-cancelled signal.
// Both streams are cut into 10 ms blocks (sample rate / 100 samples) kept in
// three block queues; the library sees whole blocks only. AECM supports 8000
// and 16000 Hz.
// Owns: the library instance (created and initialised once, in the
//   constructor; freed by the destructor) and every block.
// Thread: bufferSpeaker() runs on the render thread, process() on the capture
//   thread. Each queue locks its own arrays; the counters, the flag and the
//   library instance are not locked by the class: the owner (the voice unit)
//   must hold one lock of its own around every call. Debug builds assert that
//   no two calls overlap.
// Errors: every non-zero library result throws WebRTC::AECM::LibraryException
//   with the step's message and the library's code; allocation failures
//   throw as the foundation's containers do. State is logged as "Debug"
//   incidents of the general domain.
#pragma once

#include <atomic>

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_critical_section.h"
#include "orv_exception.h"
#include "orv_incident.h"
#include "orv_types.h"

namespace orv::WebRTC {

class AECM : noncopyable {
 public:
  // Library error codes (12000 + n), as the library reports them.
  static constexpr u32 kUnspecifiedError = 12000;
  static constexpr u32 kUnsupportedFunctionError = 12001;
  static constexpr u32 kUninitializedError = 12002;
  static constexpr u32 kNullPointerError = 12003;
  static constexpr u32 kBadParameterError = 12004;

  // A full queue holds at most this many blocks; a further completed block is
  // dropped.
  static constexpr i32 kQueueLimit = 64;
  // Far-end blocks kept pending after bufferSpeaker() (the newest ones).
  static constexpr i32 kPendingSpeakerBlocks = 15;

  // "WebRTC AECM: <message>: <code text>".
  class LibraryException : public general_exception {
   public:
    LibraryException(string_const_ref message, u32 code) : general_exception(message), code_(code) {}
    string& what(string& out) const override;
    u32 code() const noexcept { return code_; }
    // "Unspecified error", "Unsupported function", "Uninitialized instance",
    // "Unexpected null pointer", "Bad parameter", else "Unknown error".
    static string_const_ref code_text(u32 code) noexcept;

   private:
    u32 code_;
  };

  // Diagnostic taps: one read-only block per call, valid during the call.
  class DiagnosticSink {
   public:
    virtual ~DiagnosticSink() = default;
    // A far-end block exactly as the library receives it.
    virtual void onSpeakerBlock(array_const_ref<i16> block) = 0;
    virtual void onNoisyMikeBlock(array_const_ref<i16> block) = 0;
    // The noise-suppressed block, or the marker block (0, 1, 2, 1, 0, -1,
    // -2, -1 repeated) when none was used.
    virtual void onCleanMikeBlock(array_const_ref<i16> block) = 0;
    virtual void onOutputBlock(array_const_ref<i16> block) = 0;
  };

  // Creates and initialises the library instance for `sample_rate` Hz.
  // Throws LibraryException "Failed to allocate WebRTC AECM instance"
  // (12000) or "Failed to initialize WebRTC AECM instance" (the library's
  // code, 12004 for a rate other than 8000 or 16000).
  AECM(i32 sample_rate, bool use_noise_suppression);
  virtual ~AECM();

  // Comfort noise on and the echo mode (0 to 4); otherwise throws
  // "Failed to set echo mode" with the library's code.
  void configureEchoMode(u16 echo_mode);
  void useNoiseSuppression(bool use);

  // Queues far-end samples; at most kPendingSpeakerBlocks whole blocks stay
  // pending (the oldest are dropped).
  void bufferSpeaker(const i16* samples, i32 count);

  // Queues the microphone samples (and the clean copy when clean_count > 0),
  // feeds the pending far-end blocks, then cancels the echo of every whole
  // microphone block (with noise-suppression use on, only as many as there
  // are clean blocks). `output` is resized to exactly the samples produced,
  // and their count is returned; a part block waits for the next call.
  // On a library failure the blocks taken out for the failing step are lost
  // and `output` holds the blocks processed before.
  i32 process(const i16* noisy, i32 noisy_count, const i16* clean, i32 clean_count, buffer<i16>& output,
              i16 sound_card_delay_ms, DiagnosticSink* sink);

  i32 sampleRate() const noexcept { return sample_rate_; }
  i32 blockSize() const noexcept { return block_size_; }

 private:
  class block_queue : noncopyable {
   public:
    explicit block_queue(i32 block_size);
    // Completed blocks go in at index 0, dropped when kQueueLimit are full.
    void append(const i16* samples, i32 count);
    // Full blocks now held (under the lock).
    i32 full_blocks();
    // The oldest full block, or an empty buffer when there is none.
    buffer<i16> take_oldest();
    void give_back(buffer<i16>&& block);
    // Every full block goes back to the free list; the part block is emptied.
    void clear();

   private:
    hidden::critical_section lock_;
    array<buffer<i16>> full_;  // guarded by lock_; newest at index 0
    array<buffer<i16>> free_;  // guarded by lock_
    buffer<i16> filling_;
    i32 filled_ = 0;
    i32 block_size_;
  };

  void initialize();
  void log_state(const location& at, string_const_ref method);
  void add_state(incident::hidden::log& log);

  i32 sample_rate_;
  i32 block_size_;
  void* library_ = nullptr;
  block_queue speaker_;
  block_queue noisy_mike_;
  block_queue clean_mike_;
  i64 buffer_speaker_count_ = 0;
  i64 process_count_ = 0;
  buffer<i16> scratch_;
  bool use_noise_suppression_;
  std::atomic<bool> in_call_{false};  // debug builds: set while a call runs
};

}  // namespace orv::WebRTC

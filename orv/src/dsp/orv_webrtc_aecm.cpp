#include "orv_webrtc_aecm.h"

#include <cstring>

#include "orv_assert.h"
#include "orv_webrtc_aecm_library.h"

namespace orv::WebRTC {
namespace {

constexpr i64 kLogEvery = 100;
constexpr i16 kComfortNoiseOn = 1;
constexpr i16 kMarkerPattern[8] = {0, 1, 2, 1, 0, -1, -2, -1};

// The library answers -1 and keeps the reason in the instance.
[[noreturn]] void throw_library(string_const_ref message, void* instance, i32 result, const location& at) {
  i32 code = result;
  if (result == -1) code = instance != nullptr ? WebRtcAecm_get_error_code(instance) : 0;
  if (code <= 0) code = static_cast<i32>(AECM::kUnspecifiedError);
  throw exception::set_location(AECM::LibraryException(message, static_cast<u32>(code)), at);
}

// Debug builds: the owner's lock must serialise every call.
class call_check : noncopyable {
 public:
#if defined(ORV_DEBUG_CHECKS)
  explicit call_check(std::atomic<bool>& in_call) : in_call_(in_call) {
    const bool overlapping = in_call_.exchange(true, std::memory_order_acquire);
    ORV_ASSERT(!overlapping && "AECM calls must be serialised by the owner's lock");
  }
  ~call_check() { in_call_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& in_call_;
#else
  explicit call_check(std::atomic<bool>&) {}
#endif
};

}  // namespace

string& AECM::LibraryException::what(string& out) const {
  out.append("WebRTC AECM: ");
  out.append(message());
  out.append(": ");
  return out.append(code_text(code_));
}

string_const_ref AECM::LibraryException::code_text(u32 code) noexcept {
  switch (code) {
    case kUnspecifiedError: return "Unspecified error";
    case kUnsupportedFunctionError: return "Unsupported function";
    case kUninitializedError: return "Uninitialized instance";
    case kNullPointerError: return "Unexpected null pointer";
    case kBadParameterError: return "Bad parameter";
    default: return "Unknown error";
  }
}

AECM::block_queue::block_queue(i32 block_size) : block_size_(block_size) {
  filling_.grow(block_size);
}

void AECM::block_queue::append(const i16* samples, i32 count) {
  while (count > 0) {
    const i32 n = count < block_size_ - filled_ ? count : block_size_ - filled_;
    std::memcpy(filling_.data() + filled_, samples, static_cast<std::size_t>(n) * sizeof(i16));
    filled_ += n;
    samples += n;
    count -= n;
    if (filled_ < block_size_) break;
    hidden::critical_section::scope hold(lock_);
    if (full_.size() < kQueueLimit) full_.insert(0, std::move(filling_));
    // Otherwise the completed block is dropped: the newest data is lost.
    if (free_.empty()) {
      filling_ = buffer<i16>();
      filling_.grow(block_size_);
    } else {
      filling_ = std::move(free_[free_.size() - 1]);
      free_.pop_back_n(1);
      if (filling_.size() != block_size_) {
        filling_ = buffer<i16>();
        filling_.grow(block_size_);
      }
    }
    filled_ = 0;
  }
}

i32 AECM::block_queue::full_blocks() {
  hidden::critical_section::scope hold(lock_);
  return full_.size();
}

buffer<i16> AECM::block_queue::take_oldest() {
  hidden::critical_section::scope hold(lock_);
  if (full_.empty()) return {};
  buffer<i16> oldest = std::move(full_[full_.size() - 1]);
  full_.pop_back_n(1);
  return oldest;
}

void AECM::block_queue::give_back(buffer<i16>&& block) {
  hidden::critical_section::scope hold(lock_);
  free_.insert(0, std::move(block));
}

void AECM::block_queue::clear() {
  hidden::critical_section::scope hold(lock_);
  while (!full_.empty()) {
    free_.push_back(std::move(full_[full_.size() - 1]));
    full_.pop_back_n(1);
  }
  filled_ = 0;
}

AECM::AECM(i32 sample_rate, bool use_noise_suppression)
    : sample_rate_(sample_rate),
      block_size_(sample_rate / 100),
      speaker_(sample_rate / 100),
      noisy_mike_(sample_rate / 100),
      clean_mike_(sample_rate / 100),
      use_noise_suppression_(use_noise_suppression) {
  initialize();
  log_state(ORV_HERE, "WebRTC::AECM::AECM");
}

AECM::~AECM() {
  log_state(ORV_HERE, "WebRTC::AECM::~AECM");
  if (library_ != nullptr) WebRtcAecm_Free(library_);
  library_ = nullptr;
  // The blocks and the scratch block wipe themselves when released.
}

void AECM::initialize() {
  speaker_.clear();
  noisy_mike_.clear();
  clean_mike_.clear();
  if (library_ != nullptr) WebRtcAecm_Free(library_);
  library_ = WebRtcAecm_Create();
  if (library_ == nullptr) throw_library("Failed to allocate WebRTC AECM instance", nullptr, 0, ORV_HERE);
  const i32 result = WebRtcAecm_Init(library_, sample_rate_);
  if (result != 0) {
    const i32 code = result == -1 ? WebRtcAecm_get_error_code(library_) : result;
    WebRtcAecm_Free(library_);
    library_ = nullptr;
    throw_library("Failed to initialize WebRTC AECM instance", nullptr, code, ORV_HERE);
  }
}

void AECM::add_state(incident::hidden::log& log) {
  log.set_int_attribute("Sampling Rate", sample_rate_)
      .set_int_attribute("Block Size", block_size_)
      .set_int_attribute("Speaker Blocks", speaker_.full_blocks())
      .set_int_attribute("Noisy Mike Blocks", noisy_mike_.full_blocks())
      .set_int_attribute("Clean Mike Blocks", clean_mike_.full_blocks())
      .set_int64_attribute("Buffer Speaker Count", buffer_speaker_count_)
      .set_int64_attribute("Process Count", process_count_)
      .set_attribute("Use Noise Suppression", use_noise_suppression_ ? "Yes" : "No");
}

void AECM::log_state(const location& at, string_const_ref method) {
  if (auto log = incident::debug(at)) {
    log.append_message(method);
    add_state(log);
  }
}

void AECM::configureEchoMode(u16 echo_mode) {
  call_check serialised(in_call_);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("WebRTC::AECM::configureEchoMode");
    add_state(log);
    log.set_attribute("---", "---").set_int_attribute("Echo Mode", echo_mode);
  }
  AecmConfig config{kComfortNoiseOn, static_cast<i16>(echo_mode)};
  // A mode above 32767 would read as negative: the library refuses it too.
  const i32 result = WebRtcAecm_set_config(library_, config);
  if (result != 0) throw_library("Failed to set echo mode", library_, result, ORV_HERE);
}

void AECM::useNoiseSuppression(bool use) {
  call_check serialised(in_call_);
  if (auto log = incident::debug(ORV_HERE)) {
    log.append_message("WebRTC::AECM::useNoiseSuppression");
    add_state(log);
    log.set_attribute("---", "---").set_attribute("New Use Noise Suppression", use ? "Yes" : "No");
  }
  use_noise_suppression_ = use;
}

void AECM::bufferSpeaker(const i16* samples, i32 count) {
  call_check serialised(in_call_);
  if (buffer_speaker_count_ % kLogEvery == 0) log_state(ORV_HERE, "WebRTC::AECM::bufferSpeaker");
  ++buffer_speaker_count_;
  if (samples != nullptr && count > 0) speaker_.append(samples, count);
  while (speaker_.full_blocks() > kPendingSpeakerBlocks) speaker_.give_back(speaker_.take_oldest());
}

i32 AECM::process(const i16* noisy, i32 noisy_count, const i16* clean, i32 clean_count, buffer<i16>& output,
                  i16 sound_card_delay_ms, DiagnosticSink* sink) {
  call_check serialised(in_call_);
  if (process_count_ % kLogEvery == 0) log_state(ORV_HERE, "WebRTC::AECM::process");
  ++process_count_;
  if (noisy != nullptr && noisy_count > 0) noisy_mike_.append(noisy, noisy_count);
  if (clean != nullptr && clean_count > 0) clean_mike_.append(clean, clean_count);

  i32 blocks = noisy_mike_.full_blocks();
  if (use_noise_suppression_) {
    const i32 clean_blocks = clean_mike_.full_blocks();
    if (clean_blocks < blocks) blocks = clean_blocks;
  }

  // Far end first, so the library has seen the speaker signal that the
  // microphone blocks may echo.
  for (buffer<i16> block = speaker_.take_oldest(); !block.empty(); block = speaker_.take_oldest()) {
    const i32 result = WebRtcAecm_BufferFarend(library_, block.data(), static_cast<std::size_t>(block_size_));
    if (result != 0) throw_library("Failed to buffer speaker data", library_, result, ORV_HERE);
    if (sink != nullptr) sink->onSpeakerBlock(block.ref());
    speaker_.give_back(std::move(block));
  }

  const i32 total = blocks * block_size_;
  if (output.size() != total) {
    output = buffer<i16>();
    output.grow(total);
  }
  for (i32 i = 0; i < blocks; ++i) {
    buffer<i16> noisy_block = noisy_mike_.take_oldest();
    buffer<i16> clean_block = use_noise_suppression_ ? clean_mike_.take_oldest() : buffer<i16>();
    i16* out = output.data() + static_cast<std::ptrdiff_t>(i) * block_size_;
    const i32 result = WebRtcAecm_Process(library_, noisy_block.data(), clean_block.empty() ? nullptr : clean_block.data(),
                                          out, static_cast<std::size_t>(block_size_), sound_card_delay_ms);
    if (result != 0) throw_library("Failed to process microphone data", library_, result, ORV_HERE);
    if (sink != nullptr) {
      sink->onNoisyMikeBlock(noisy_block.ref());
      sink->onOutputBlock(array_const_ref<i16>(out, block_size_));
    }
    noisy_mike_.give_back(std::move(noisy_block));
    if (!clean_block.empty()) {
      if (sink != nullptr) sink->onCleanMikeBlock(clean_block.ref());
      clean_mike_.give_back(std::move(clean_block));
    } else if (sink != nullptr) {
      if (scratch_.size() < block_size_) {
        scratch_ = buffer<i16>();
        scratch_.grow(block_size_);
        for (i32 k = 0; k < block_size_; ++k) scratch_[k] = kMarkerPattern[k % 8];
      }
      sink->onCleanMikeBlock(array_const_ref<i16>(scratch_.data(), block_size_));
    }
  }
  return total;
}

}  // namespace orv::WebRTC

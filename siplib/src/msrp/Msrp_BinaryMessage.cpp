#include "Msrp_BinaryMessage.h"

namespace Msrp {

void Stopwatch::start(u64 nowMs) noexcept {
  if (running_) return;
  startedMs_ = nowMs;
  running_ = true;
}

void Stopwatch::pause(u64 nowMs) noexcept {
  if (!running_) return;
  accumulatedMs_ += nowMs >= startedMs_ ? nowMs - startedMs_ : 0;
  running_ = false;
}

u64 Stopwatch::elapsedMs(u64 nowMs) const noexcept {
  return accumulatedMs_ + (running_ && nowMs >= startedMs_ ? nowMs - startedMs_ : 0);
}

namespace BinaryMessage {

TextAssembler::TextAssembler(orv::string_const_ref messageId, orv::string_const_ref contentType, u32 maxBytes)
    : record_(std::make_unique<ReceivedMessage>()), maxBytes_(maxBytes) {
  record_->messageId = orv::string(messageId);
  record_->contentType = orv::string(contentType);
}

void TextAssembler::addChunk(const Core::Chunk& chunk) {
  if (complete_ || failed_ || !record_) return;
  // Chunks of one message arrive in order over one connection; a SEND
  // without Byte-Range (start -1) is a whole message (RFC 4975 section
  // 7.1.1).
  const i64 start = chunk.start < 0 ? 0 : chunk.start;
  const i64 end = start + chunk.body.size();
  if (start != record_->body.size() || end > static_cast<i64>(maxBytes_)) {
    failed_ = true;
    return;
  }
  record_->body.append(reinterpret_cast<const u8*>(chunk.body.data()), chunk.body.size());
  if (chunk.continuation == Core::Continuation::Last) {
    complete_ = true;
    record_->complete = true;
  } else if (chunk.continuation == Core::Continuation::Abort) {
    failed_ = true;
  }
}

std::unique_ptr<ReceivedMessage> TextAssembler::takeRecord() { return std::move(record_); }

}  // namespace BinaryMessage
}  // namespace Msrp

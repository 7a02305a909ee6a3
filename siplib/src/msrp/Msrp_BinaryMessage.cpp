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
  // Byte ranges count from 1 (RFC 4975 section 7.1.1); chunks of one
  // message must arrive in order here, as a single connection delivers them.
  const u64 expected = static_cast<u64>(record_->body.size()) + 1;
  const u64 end = chunk.rangeStart + static_cast<u64>(chunk.data.size());
  if (chunk.rangeStart != expected || end - 1 > maxBytes_) {
    failed_ = true;
    return;
  }
  record_->body.append(chunk.data.ref());
  if (chunk.final) {
    complete_ = true;
    record_->complete = true;
  }
}

std::unique_ptr<ReceivedMessage> TextAssembler::takeRecord() { return std::move(record_); }

}  // namespace BinaryMessage
}  // namespace Msrp

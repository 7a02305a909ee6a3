// Msrp_BinaryMessage.h: whole messages over MSRP chunks as a session's
// owner handles them: the text message to send and the outgoing transfer
// that hands out its chunks; the text-message assembler with its size
// limit, the storage of an incoming binary transfer made by the owner's
// factory, and the stopwatch that limits how long a partly received
// message may wait (it counts only the time the session is up).
// Thread: loop-bound (the owner's thread).
// Errors: an assembler that cannot take a chunk reports isFailed(); nothing
//   throws beyond allocation.
#pragma once

#include <memory>

#include "Msrp_Session.h"

namespace Msrp {

// Counts connected time in milliseconds: what accumulated while running,
// plus the running time since the last start. Times come from the caller.
class Stopwatch {
 public:
  void start(u64 nowMs) noexcept;
  void pause(u64 nowMs) noexcept;
  u64 elapsedMs(u64 nowMs) const noexcept;
  bool isRunning() const noexcept { return running_; }

 private:
  u64 accumulatedMs_ = 0;
  u64 startedMs_ = 0;
  bool running_ = false;
};

namespace Core {

// A text message to send whole.
struct OutgoingMessage {
  orv::string messageId;  // set by the caller; reports carry it
  orv::string contentType;
  orv::array<u8> body;
};

// An outgoing binary transfer, sent in parts. State 0: more parts follow;
// 1: the last part was sent; 2: finished.
class OutgoingTransfer {
 public:
  virtual ~OutgoingTransfer() = default;
  virtual u32 state() const = 0;
  virtual bool isPending() const = 0;
  virtual orv::string messageId() const = 0;
  // The part to send now: its bytes, place and continuation.
  virtual Chunk nextChunk() = 0;
  virtual void advance() = 0;
  virtual void complete() = 0;
  virtual void fail() = 0;
};

}  // namespace Core

// A received message as the owner takes it.
struct ReceivedMessage {
  orv::string messageId;
  orv::string contentType;
  orv::array<u8> body;
  bool complete = false;  // false: what had arrived when the message was given up
};

namespace BinaryMessage {

// Reassembles one text message from its chunks, up to a size limit.
class TextAssembler {
 public:
  TextAssembler(orv::string_const_ref messageId, orv::string_const_ref contentType, u32 maxBytes);

  void addChunk(const Core::Chunk& chunk);
  bool isComplete() const noexcept { return complete_; }
  // Failed: the message grew past the limit, a chunk lay outside it or
  // came out of order.
  bool isFailed() const noexcept { return failed_; }
  Stopwatch& stopwatch() noexcept { return stopwatch_; }
  // The record of what arrived so far (the assembler is left empty).
  std::unique_ptr<ReceivedMessage> takeRecord();

 private:
  std::unique_ptr<ReceivedMessage> record_;
  u32 maxBytes_;
  bool complete_ = false;
  bool failed_ = false;
  Stopwatch stopwatch_;
};

// The storage of one incoming binary transfer (made by the context's
// factory, whose owner decides where the bytes go).
class IncomingTransfer {
 public:
  virtual ~IncomingTransfer() = default;
  virtual void addChunk(const Core::Chunk& chunk) = 0;
  virtual bool isComplete() const = 0;
  virtual bool isFailed() const = 0;
  Stopwatch& stopwatch() noexcept { return stopwatch_; }

 private:
  Stopwatch stopwatch_;
};

class TransferFactory {
 public:
  virtual ~TransferFactory() = default;
  // Null refuses the transfer.
  virtual std::unique_ptr<IncomingTransfer> create(const Core::Chunk& first) = 0;
};

}  // namespace BinaryMessage
}  // namespace Msrp

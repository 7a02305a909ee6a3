// The text-message stream: connecting the MSRP transport to their path,
// sending queued messages and transfers one at a time, turning reports into
// results, and reassembling received messages and transfers.
#include "Rtp_Session.h"
#include "orv_format.h"
#include "orv_incident.h"
#include "orv_mime.h"
#include "orv_time.h"

namespace Rtp {

u64 Session::nowMs() const {
  // Only differences of these readings are used (stopwatches).
  const i64 perMillisecond = orv::time::hidden::performance_frequency() / 1000;
  const i64 counter = orv::time::hidden::performance_counter();
  return perMillisecond > 0 && counter > 0 ? static_cast<u64>(counter / perMillisecond) : 0;
}

i32 Session::incomingCount() const { return messages_.receiving_.size() + messages_.transfers_.size(); }

void Session::setTextMessageResultsMessage(orv::auto_ptr<orv::message>&& message) {
  messages_.resultsNotifier_.set_pending(std::move(message));
  if (!messages_.results_.empty()) messages_.resultsNotifier_.post();
}

void Session::setIncomingTextMessageMessage(orv::auto_ptr<orv::message>&& message) {
  messages_.receivedNotifier_.set_pending(std::move(message));
  if (!messages_.received_.empty()) messages_.receivedNotifier_.post();
}

std::unique_ptr<Session::MessageStream::Result> Session::takeTextMessageResult() {
  if (messages_.results_.empty()) return nullptr;
  auto result = std::move(messages_.results_.front());
  messages_.results_.erase(messages_.results_.begin());
  return result;
}

std::unique_ptr<Msrp::ReceivedMessage> Session::takeReceivedTextMessage() {
  if (messages_.received_.empty()) return nullptr;
  auto message = std::move(messages_.received_.front());
  messages_.received_.erase(messages_.received_.begin());
  return message;
}

void Session::installTransportMessages() {
  messages_.transport_->stateNotifier().set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { textMessageStreamStateChanged(); })));
  messages_.transport_->dataNotifier().set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { processTextMessageTransport(); })));
}

void Session::textMessageCreateTransport() {
  if (!msrp_ || messages_.transport_) return;
  messages_.transport_ = msrp_->createSession();
  if (!messages_.transport_) return;
  for (const orv::string& text : settings_->Msrp.ContentTypes) {
    // "*" alone takes every type; "type/*" every subtype of one.
    orv::mime::content_type type;
    if (text.ref() == orv::string_const_ref("*")) {
      type.type = "*";
      type.subtype = "*";
    } else if (!type.parse(text)) {
      continue;
    }
    messages_.transport_->acceptTypes.push_back(std::move(type));
  }
  installTransportMessages();
}

void Session::queueTextMessage(std::unique_ptr<Msrp::Core::OutgoingMessage> message) {
  messages_.sendQueue_.push_back(std::move(message));
  sendNextTextItem();
}

void Session::queueTransfer(std::unique_ptr<Msrp::Core::OutgoingTransfer> transfer) {
  messages_.transferQueue_.push_back(std::move(transfer));
  sendNextTextItem();
}

void Session::appendResult(orv::string_const_ref messageId, bool success, u32 code) {
  auto result = std::make_unique<MessageStream::Result>();
  result->messageId = orv::string(messageId);
  result->success = success;
  result->code = code;
  messages_.results_.push_back(std::move(result));
  messages_.resultsNotifier_.post();
}

void Session::failQueuedItems(u32 code) {
  messages_.messageInFlight_ = orv::string();
  messages_.messageTransaction_ = orv::string();
  messages_.transferInFlight_ = orv::string();
  messages_.transferTransaction_ = orv::string();
  auto queue = std::move(messages_.sendQueue_);
  messages_.sendQueue_.clear();
  for (auto& message : queue) appendResult(message->messageId, false, code);
  auto transfers = std::move(messages_.transferQueue_);
  messages_.transferQueue_.clear();
  for (auto& transfer : transfers) {
    transfer->fail();
    appendResult(transfer->messageId(), false, code);
  }
}

void Session::retireReceiving() {
  for (auto& entry : messages_.receiving_) {
    messages_.received_.push_back(entry.value->takeRecord());
    messages_.receivedNotifier_.post();
  }
  messages_.receiving_.clear();
}

void Session::textMessageStreamRefused() {
  failQueuedItems(3);
  retireReceiving();
  messages_.transfers_.clear();
}

void Session::updateTextMessageStream(std::unique_ptr<MessageStream::Info> info) {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::updateTextMessageStream");
    log.set_attribute("State", stateText(state_));
    log.set_int_attribute("Media Index", info ? info->mediaIndex : -1);
  }
  messages_.info_ = std::move(info);
  if (!messages_.transport_ || !messages_.info_) return;
  using S = Msrp::Core::PrivateSession::State;
  const S current = messages_.transport_->state();
  bool connect = current == S::Ready;
  if (current == S::Listening || current == S::Connecting || current == S::Established) {
    connect = !Msrp::Core::pathEquals(messages_.transport_->remotePath(), messages_.info_->theirPath);
  }
  if (!connect) return;
  if (messages_.info_->answeredByUs != 0) messages_.transport_->listen(messages_.info_->theirPath);
  else messages_.transport_->connect(messages_.info_->theirPath);
}

void Session::stopTextMessageStream() {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::stopTextMessageStream");
    log.set_attribute("State", stateText(state_));
  }
  failQueuedItems(2);
  retireReceiving();
  messages_.info_.reset();
}

void Session::textMessageStreamStateChanged() {
  if (!messages_.transport_) return;
  messages_.transport_->stateNotifier().set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { textMessageStreamStateChanged(); })));
  using S = Msrp::Core::PrivateSession::State;
  const S transportState = messages_.transport_->state();
  if (state_ == State::PreparingOurOffer || state_ == State::PreparingOurAnswer) {
    if (transportState == S::Error) {
      messages_.transport_.reset();
      failQueuedItems(2);
    }
    // The networks-changed step of the offer/answer machine picks the
    // prepared (or failed) transport up from here.
    preparationNotifier_.post();
    return;
  }
  if (state_ != State::OurOfferChanged && state_ != State::OurAnswerReady && state_ != State::NotInTransaction) return;
  const u64 now = nowMs();
  if (transportState == S::Established) {
    for (auto& entry : messages_.receiving_) entry.value->stopwatch().start(now);
    for (auto& entry : messages_.transfers_) entry.value->stopwatch().start(now);
    processTextMessageTransport();
    sendNextTextItem();
  } else if (transportState == S::Error) {
    for (auto& entry : messages_.receiving_) entry.value->stopwatch().pause(now);
    for (auto& entry : messages_.transfers_) entry.value->stopwatch().pause(now);
  }
}

void Session::sendNextTextItem() {
  Msrp::Core::PrivateSession* transport = messages_.transport_.get();
  if (!transport || transport->state() != Msrp::Core::PrivateSession::State::Established) return;
  while (messages_.messageInFlight_.empty() && !messages_.sendQueue_.empty()) {
    const Msrp::Core::OutgoingMessage& message = *messages_.sendQueue_.front();
    Msrp::Core::Chunk chunk;
    if (!chunk.contentType.parse(message.contentType)) {
      appendResult(message.messageId, false, 2);
      messages_.sendQueue_.erase(messages_.sendQueue_.begin());
      continue;
    }
    chunk.messageId = message.messageId;
    chunk.body.assign(orv::string_const_ref(reinterpret_cast<const char*>(message.body.data()), message.body.size()));
    chunk.total = chunk.body.size();
    // Success reports tell that the peer took it; a response only that the
    // next hop did (RFC 4975 section 7.1.1).
    messages_.messageTransaction_ = transport->sendChunk(chunk, Msrp::Core::ReportPolicy::Yes);
    messages_.messageInFlight_ = message.messageId;
  }
  while (messages_.transferInFlight_.empty() && !messages_.transferQueue_.empty()) {
    Msrp::Core::OutgoingTransfer& front = *messages_.transferQueue_.front();
    if (front.state() != 2 || front.isPending()) {
      messages_.transferTransaction_ = transport->sendChunk(front.nextChunk(), Msrp::Core::ReportPolicy::Yes);
      messages_.transferInFlight_ = front.messageId();
      return;
    }
    messages_.transferQueue_.erase(messages_.transferQueue_.begin());
  }
}

void Session::finishMessageInFlight(bool success) {
  const orv::string messageId = messages_.messageInFlight_;
  messages_.messageInFlight_ = orv::string();
  messages_.messageTransaction_ = orv::string();
  if (!messages_.sendQueue_.empty()) messages_.sendQueue_.erase(messages_.sendQueue_.begin());
  appendResult(messageId, success, success ? 0 : 4);
}

void Session::finishTransferPart(bool success) {
  messages_.transferInFlight_ = orv::string();
  messages_.transferTransaction_ = orv::string();
  Msrp::Core::OutgoingTransfer& front = *messages_.transferQueue_.front();
  if (success && front.state() == 0) {
    front.advance();
    return;
  }
  if (success && front.state() == 1) {
    front.complete();
  } else {
    front.fail();
  }
  appendResult(front.messageId(), success, success ? 0 : 4);
  messages_.transferQueue_.erase(messages_.transferQueue_.begin());
}

void Session::processTextMessageTransport() {
  Msrp::Core::PrivateSession* transport = messages_.transport_.get();
  if (!transport) return;
  bool freed = false;
  while (auto report = transport->popReport()) {
    const bool success = report->statusNamespace.ref() == "000" && report->statusCode.ref() == "200";
    const bool transferPart = !messages_.transferQueue_.empty();
    if (!report->transactionId.empty()) {
      // A response: a failure ends the item; a 200 only says that the next
      // hop took it, the REPORT follows.
      if (success) continue;
      if (!messages_.messageTransaction_.empty() && report->transactionId.ref() == messages_.messageTransaction_.ref()) {
        finishMessageInFlight(false);
        freed = true;
      } else if (transferPart && !messages_.transferTransaction_.empty() &&
                 report->transactionId.ref() == messages_.transferTransaction_.ref()) {
        finishTransferPart(false);
        freed = true;
      }
      continue;
    }
    if (!messages_.messageInFlight_.empty() && report->messageId.ref() == messages_.messageInFlight_.ref()) {
      finishMessageInFlight(success);
      freed = true;
      continue;
    }
    const bool forTransfer =
        transferPart && (messages_.transferInFlight_.empty()
                             ? report->messageId.ref() == messages_.transferQueue_.front()->messageId().ref()
                             : report->messageId.ref() == messages_.transferInFlight_.ref());
    if (!forTransfer) continue;
    finishTransferPart(success);
    freed = true;
  }
  const u64 now = nowMs();
  while (auto chunk = transport->popChunk()) {
    // The peer's binding SEND and other empty chunks carry nothing.
    if (chunk->body.empty()) continue;
    orv::string type;
    chunk->contentType.format_media_type(type);
    if (orv::mime::is_text(chunk->contentType.type)) {
      auto* found = messages_.receiving_.find(chunk->messageId);
      if (!found) {
        // At most kMaxIncoming messages and transfers are assembled at once:
        // a peer opening endless messages cannot make us hold their memory.
        if (incomingCount() >= MessageStream::kMaxIncoming) {
          transport->abortMessage(chunk->messageId);
          continue;
        }
        auto assembler = std::make_unique<Msrp::BinaryMessage::TextAssembler>(
            chunk->messageId, type, settings_->Msrp.MaxTextMessageSizeInBytes);
        assembler->stopwatch().start(now);
        found = &messages_.receiving_.set(chunk->messageId, std::move(assembler));
      }
      Msrp::BinaryMessage::TextAssembler& assembler = **found;
      assembler.addChunk(*chunk);
      if (assembler.isFailed()) {
        // Further chunks of it are refused (413).
        messages_.receiving_.erase_key(chunk->messageId);
        transport->abortMessage(chunk->messageId);
      } else if (assembler.isComplete()) {
        messages_.received_.push_back(assembler.takeRecord());
        messages_.receiving_.erase_key(chunk->messageId);
        messages_.receivedNotifier_.post();
      }
      continue;
    }
    auto* transfer = messages_.transfers_.find(chunk->messageId);
    if (!transfer) {
      Msrp::BinaryMessage::TransferFactory* factory = context_->binaryTransferFactory();
      std::unique_ptr<Msrp::BinaryMessage::IncomingTransfer> made;
      if (factory && incomingCount() < MessageStream::kMaxIncoming) made = factory->create(*chunk);
      if (!made) {
        transport->abortMessage(chunk->messageId);
        continue;
      }
      made->stopwatch().start(now);
      transfer = &messages_.transfers_.set(chunk->messageId, std::move(made));
    }
    (*transfer)->addChunk(*chunk);
    if ((*transfer)->isComplete() || (*transfer)->isFailed()) {
      messages_.finishedTransfers_.push_back(std::move(*transfer));
      messages_.transfers_.erase_key(chunk->messageId);
      messages_.transferNotifier_.post();
    }
  }
  transport->dataNotifier().set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { processTextMessageTransport(); })));
  if (freed) sendNextTextItem();
}

void Session::retireStaleTextMessages() {
  const u64 limitMs = u64{settings_->Msrp.MaxTimeToWaitForMissingChunksInSeconds} * 1000;
  const u64 now = nowMs();
  for (i32 i = messages_.receiving_.size(); i-- > 0;) {
    auto& entry = messages_.receiving_.at_index(i);
    if (entry.value->stopwatch().elapsedMs(now) <= limitMs) continue;
    messages_.received_.push_back(entry.value->takeRecord());
    messages_.receiving_.erase(i);
    messages_.receivedNotifier_.post();
  }
}

}  // namespace Rtp

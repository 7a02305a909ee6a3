#include "Rtp_Context.h"

#include "orv_memory.h"

namespace Rtp {

namespace {

orv::array<Context::FormatRecord> buildFormatTable(const CodecInfoList& codecs) {
  orv::array<Context::FormatRecord> table;
  for (const auto& codec : codecs) {
    const Bridge::CodecDescription& d = codec->description;
    i32 low = 0;
    i32 high = table.size();
    bool present = false;
    while (low < high) {
      const i32 middle = (low + high) / 2;
      const i8 order = orv::string::compare(table[middle].payloadNumber, d.defaultPayloadType);
      if (order == 0) {
        present = true;
        break;
      }
      if (order < 0) low = middle + 1;
      else high = middle;
    }
    if (present) continue;
    Context::FormatRecord record;
    record.longName = d.displayName;
    record.shortName = d.shortDisplayName;
    record.bitRate = d.rate;
    record.payloadNumber = d.defaultPayloadType;
    record.sampleRate = d.sampleRate;
    table.insert(low, std::move(record));
  }
  return table;
}

}  // namespace

Context::Context(orv::network::communicator2* communicator, CodecInfoList&& audioCodecs, CodecInfoList&& videoCodecs)
    : communicator_(communicator), audioCodecs_(std::move(audioCodecs)), videoCodecs_(std::move(videoCodecs)) {
  audioCodecs.clear();
  videoCodecs.clear();
  audioFormats_ = buildFormatTable(audioCodecs_);
  videoFormats_ = buildFormatTable(videoCodecs_);
}

std::shared_ptr<Context> Context::create(orv::network::communicator2* communicator, CodecInfoList&& audioCodecs,
                                         CodecInfoList&& videoCodecs) {
  return std::shared_ptr<Context>(new Context(communicator, std::move(audioCodecs), std::move(videoCodecs)));
}

Context::~Context() {
  for (orv::array<u8>& buffer : keyBuffers_) {
    if (!buffer.empty()) orv::hidden::wipe(buffer.ref().data(), static_cast<std::size_t>(buffer.size()));
  }
  keyBuffers_.clear();
  factory_.reset();
  videoIo_.reset();
  audioIo_.reset();
  rating_ = nullptr;
}

void Context::setMediaIo(std::unique_ptr<Private::MediaIo> audio, std::unique_ptr<Private::MediaIo> video) {
  audioIo_ = std::move(audio);
  videoIo_ = std::move(video);
}

void Context::setInterfaceRatingCallback(InterfaceRating callback) {
  std::lock_guard<std::mutex> hold(lock_);
  rating_ = std::move(callback);
}

Context::InterfaceRating Context::interfaceRatingCallback() const {
  std::lock_guard<std::mutex> hold(lock_);
  return rating_;
}

void Context::setBinaryTransferFactory(std::unique_ptr<Msrp::BinaryMessage::TransferFactory> factory) {
  std::lock_guard<std::mutex> hold(lock_);
  factory_ = std::move(factory);
}

void Context::setNetworkFactory(std::shared_ptr<Private::SessionNetworkFactory> factory) {
  std::lock_guard<std::mutex> hold(lock_);
  networkFactory_ = std::move(factory);
}

std::shared_ptr<Private::SessionNetworkFactory> Context::networkFactory() const {
  std::lock_guard<std::mutex> hold(lock_);
  return networkFactory_;
}

Msrp::BinaryMessage::TransferFactory* Context::binaryTransferFactory() const {
  std::lock_guard<std::mutex> hold(lock_);
  return factory_.get();
}

void Context::addKeyBuffer(orv::array<u8>&& buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  keyBuffers_.push_back(std::move(buffer));
}

}  // namespace Rtp

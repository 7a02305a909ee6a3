// Rtp_Context.h: the RTP context, the one object every media session of a
// user agent shares: the codec descriptions of the engine's audio and video
// I/O with the payload format tables built from them, the network
// communicator through which networks choose interfaces and resolve names,
// the optional interface rating callback, the factory of stream networks,
// the factory of incoming MSRP
// binary transfers, and key buffers wiped when the context goes.
// Owns: the codec descriptions, the factory and the key buffers. The
//   communicator is borrowed and must outlive the context.
// Life: shared (std::shared_ptr); each session holds a reference, so the
//   context lives while a user agent or a session does.
// Thread: created and destroyed on the logic thread; `lock` guards the
//   members that change after creation (factory, callback, key buffers).
// Errors: create() throws only on allocation failure.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Msrp_Core.h"
#include "Rtp_BridgeCodec.h"
#include "Rtp_MediaIo.h"
#include "orv_net_interface_detector.h"
#include "orv_array.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network {
class communicator2;
}  // namespace orv::network

namespace Rtp::Private {
class SessionNetworkFactory;
}  // namespace Rtp::Private

namespace Rtp {

using orv::i32;
using orv::i8;
using orv::i64;
using orv::u32;
using orv::u64;
using orv::u8;
using orv::u16;

using CodecInfoList = std::vector<std::unique_ptr<Bridge::ICommonCodecInfo>>;

class Context {
 public:
  // One payload format: a codec description under its default payload
  // number text (the table's key).
  struct FormatRecord {
    u32 kind = 1;
    orv::wstring longName;
    orv::wstring shortName;
    u32 bitRate = 0;
    orv::string payloadNumber;
    u32 sampleRate = 0;
  };

  // Takes over the codec descriptions (the vectors are left empty).
  static std::shared_ptr<Context> create(orv::network::communicator2* communicator, CodecInfoList&& audioCodecs,
                                         CodecInfoList&& videoCodecs);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  orv::network::communicator2* communicator() const noexcept { return communicator_; }
  const CodecInfoList& audioCodecs() const noexcept { return audioCodecs_; }
  const CodecInfoList& videoCodecs() const noexcept { return videoCodecs_; }
  // Sorted by payload number text (bytes, shorter first on a common
  // prefix: "103" before "8"); the first description of a number wins.
  const orv::array<FormatRecord>& audioFormats() const noexcept { return audioFormats_; }
  const orv::array<FormatRecord>& videoFormats() const noexcept { return videoFormats_; }

  // Installed by the SDK; when set, the networks let it reorder or shorten
  // the feasible interface list (interfaces, account id, signalling hints).
  using InterfaceRating =
      std::function<void(orv::array<orv::network::interface_info>& interfaces, orv::string_const_ref accountId)>;
  void setInterfaceRatingCallback(InterfaceRating callback);
  InterfaceRating interfaceRatingCallback() const;

  // The shared audio and video I/O that make the streams' I/O sessions;
  // null until the media engine installs them (before any session runs).
  void setMediaIo(std::unique_ptr<Private::MediaIo> audio, std::unique_ptr<Private::MediaIo> video);
  Private::MediaIo* audioIo() const noexcept { return audioIo_.get(); }
  Private::MediaIo* videoIo() const noexcept { return videoIo_.get(); }

  void setBinaryTransferFactory(std::unique_ptr<Msrp::BinaryMessage::TransferFactory> factory);
  // Null when none was installed.
  Msrp::BinaryMessage::TransferFactory* binaryTransferFactory() const;

  // Makes the sessions' stream networks; without one no network exists
  // and a session ends in NoNetwork.
  void setNetworkFactory(std::shared_ptr<Private::SessionNetworkFactory> factory);
  std::shared_ptr<Private::SessionNetworkFactory> networkFactory() const;

  // Keeps a key buffer until the context goes; it is zero-filled then.
  void addKeyBuffer(orv::array<u8>&& buffer);

 private:
  Context(orv::network::communicator2* communicator, CodecInfoList&& audioCodecs, CodecInfoList&& videoCodecs);

  mutable std::mutex lock_;  // guards rating_, the factories and keyBuffers_
  orv::network::communicator2* communicator_ = nullptr;
  orv::array<FormatRecord> audioFormats_;
  orv::array<FormatRecord> videoFormats_;
  CodecInfoList audioCodecs_;
  CodecInfoList videoCodecs_;
  std::unique_ptr<Private::MediaIo> audioIo_;
  std::unique_ptr<Private::MediaIo> videoIo_;
  InterfaceRating rating_;  // guarded by lock_
  std::unique_ptr<Msrp::BinaryMessage::TransferFactory> factory_;
  std::shared_ptr<Private::SessionNetworkFactory> networkFactory_;  // guarded by lock_
  std::vector<orv::array<u8>> keyBuffers_;
};

}  // namespace Rtp

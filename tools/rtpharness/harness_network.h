// harness_network.h: the media networks of the harness's one session, made
// by the production factory on real sockets of the low-latency layer, and
// the capture of every datagram they send and receive.
//
// HarnessCapture writes a pcap file (link type 101, raw IP, IPv4 and IPv6,
// UDP checksums filled in) as datagrams pass; times are the wall clock.
// makeHarnessNetworks() is the one place that makes the factory the
// session's context uses; with a capture, every media socket's backend is
// wrapped so that the capture sees the datagrams as they pass the wire.
// Thread: the capture is thread-safe (socket threads and the sending
//   thread write to it); the factory is loop-bound.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>

#include "Rtp_Settings.h"
#include "Rtp_SessionSeams.h"
#include "orv_net_address.h"

namespace harness {

class HarnessCapture {
 public:
  // False when the file cannot be created.
  bool open(const char* path);
  ~HarnessCapture();
  void add(const orv::network::address& from, const orv::network::address& to, const orv::u8* data,
           orv::i32 length);
  void flush();

 private:
  std::mutex m_lock;
  std::FILE* m_file = nullptr;
};

// What the networks are made with.
struct HarnessNetworkSetup {
  Rtp::Settings::Srtp srtp;  // the DTLS engine settings with the certificate
  Rtp::Settings::Zrtp zrtp;  // algorithm lists, retransmissions, time-out
  HarnessCapture* capture = nullptr;  // none: no capture
};

std::shared_ptr<Rtp::Private::SessionNetworkFactory> makeHarnessNetworks(const HarnessNetworkSetup& setup);

}  // namespace harness

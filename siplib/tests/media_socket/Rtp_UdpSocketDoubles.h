// Rtp_UdpSocketDoubles.h: a media UDP socket double for the network's
// tests: every datagram sent lands in a pipe (a list the test drains), and
// the state is whatever the test sets.
#pragma once

#include <vector>

#include "Rtp_UdpSocket.h"
#include "orv_array.h"

namespace Rtp::Testing {

class DatagramPipeSocket final : public Rtp::Private::UdpSocket {
 public:
  State state() const override { return state_; }
  void send(const orv::u8* data, orv::u32 length) override {
    orv::array<orv::u8> datagram;
    datagram.append(orv::array_const_ref<orv::u8>(data, static_cast<orv::i32>(length)));
    sent.push_back(std::move(datagram));
  }
  // Takes everything sent so far, oldest first.
  std::vector<orv::array<orv::u8>> take() {
    std::vector<orv::array<orv::u8>> out;
    out.swap(sent);
    return out;
  }
  void setState(State next) { state_ = next; }

  std::vector<orv::array<orv::u8>> sent;

 private:
  State state_ = State::Started;
};

}  // namespace Rtp::Testing

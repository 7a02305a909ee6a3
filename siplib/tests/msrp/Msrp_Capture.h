// Msrp_Capture.h: what tshark is shown of our MSRP traffic. A recording
// connection sits between the connection and its owner and writes every
// byte read and written, as TCP segments with a handshake in front, into a
// pcap file (raw IPv4, link type 101), one segment per whole MSRP packet;
// dissect() runs tshark's MSRP dissector over such a file.
//   auto capture = std::make_shared<Msrp::Testing::TcpCapture>();
//   Shared shared(recordingConnection(make_stream_connection(comm), capture), ...);
//   ... capture->save(path);  Msrp::Testing::dissect(path)
// IPv4 only; segments carry real checksums and the wall-clock time.
// Thread: the loop thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Msrp_Shared.h"

namespace Msrp::Testing {

class TcpCapture {
 public:
  TcpCapture();

  // A new stream between the two endpoints (SYN, SYN ACK, ACK).
  void open(const orv::network::address& client, const orv::network::address& server);
  void fromClient(orv::array_const_ref<orv::u8> bytes) { segment(true, bytes); }
  void fromServer(orv::array_const_ref<orv::u8> bytes) { segment(false, bytes); }
  bool isOpen() const { return open_; }
  // Whether the bytes recorded so far hold the text.
  bool holds(const std::string& text) const { return file_.find(text) != std::string::npos; }
  void save(const std::string& path) const;

 private:
  void segment(bool fromClient, orv::array_const_ref<orv::u8> bytes, orv::u8 flags = 0x18);

  std::string file_;
  bool open_ = false;
  orv::network::address client_;
  orv::network::address server_;
  orv::u32 clientSequence_ = 0;
  orv::u32 serverSequence_ = 0;
};

// Records the stream of `inner` into `capture` (we are the client).
orv::auto_ptr<Core::Connection> recordingConnection(orv::auto_ptr<Core::Connection> inner,
                                                    std::shared_ptr<TcpCapture> capture);

// tshark over a capture: the MSRP start lines it found, in order (a
// frame's requests before its responses), and the frames it marked
// malformed or with an error.
struct Dissection {
  bool ran = false;
  std::vector<std::string> startLines;
  std::string problems;  // tshark's lines for the bad frames; empty when clean
  std::string output;
};
Dissection dissect(const std::string& pcapPath);

}  // namespace Msrp::Testing

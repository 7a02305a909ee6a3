// Msrp_TestSupport.h: an in-memory byte stream under an MSRP connection,
// for tests on virtual time. The connection side is a Connection (the
// foundation's stream seam) that Msrp::Core::Shared owns; the relay side is
// a RelayEnd the test drives: it accepts or refuses the connect, sends
// bytes in the pieces it chooses, takes what was written (all at once or a
// few bytes per write), and closes or fails the stream.
// Notifications reach the connection's owner as posted messages, like the
// real connection's: run the loop (or the virtual clock) to deliver them.
// Readiness is level-triggered: asking to read while bytes wait (or to
// write while the stream takes bytes) is answered on the next turn.
//   auto relay = std::make_shared<Msrp::Testing::RelayEnd>();
//   auto shared = orv::make_shared<Msrp::Core::Shared>(Msrp::Testing::memoryStream(relay), settings, "t:");
//   shared->connConnect();  relay->accept();  relay->send("MSRP ...");
// - RecordingEndpoint, a session's part on a connection that keeps what
//   reached it, and sendPacket(), the text of a SEND as a peer writes it.
// Thread: the loop thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Msrp_Shared.h"
#include "orv_error.h"
#include "orv_net_address.h"

namespace Msrp::Testing {

class MemoryStream;

struct RelayEnd {
  struct Attempt {
    orv::network::address remote;
    orv::u32 security = 0;
  };

  // What the connection side did.
  std::vector<Attempt> attempts;
  std::string written;
  // The stream's state as its owner reads it (connection2's values).
  orv::u32 state = 0;
  orv::u32 reason = 0;
  orv::error_stack errors;
  orv::network::address local = orv::network::address::parse("192.0.2.50", 40000);
  // Bytes one write takes before the stream is full until drain(); < 0:
  // everything.
  orv::i32 writeLimit = -1;
  bool full = false;
  std::deque<std::string> incoming;
  MemoryStream* stream = nullptr;

  // The connect succeeds (Connected).
  void accept();
  // The connect fails with these socket errors ("ORV-SOCKET" codes): 4
  // "Cannot Connect" is a refusing relay, 3 "Bad Server Certificate" a
  // refused TLS chain.
  void failConnect(std::initializer_list<orv::i32> socketCodes);
  // The relay closes (Disconnected by Peer) or the stream fails (Error).
  void closeByPeer();
  void breakDown();
  // Bytes arrive, in one piece per entry.
  void send(std::string bytes);
  void send(std::initializer_list<std::string> pieces);
  // The stream takes bytes again.
  void drain();
  // What was written since the last take.
  std::string takeWritten();

 private:
  void become(orv::u32 next, orv::u32 why);
};

orv::auto_ptr<Core::Connection> memoryStream(std::shared_ptr<RelayEnd> relay);

// The text of a path (its URIs joined by spaces).
std::string pathText(const Core::Path& path);

// Relay settings with one relay at `address` (TLS when asked).
Core::RelaySettings oneRelay(const char* address, bool useTls = false);

struct RecordingEndpoint final : Core::Shared::Endpoint {
  explicit RecordingEndpoint(const char* uri);
  const Core::Uri& ownUri() const override { return uri; }
  void receive(orv::auto_ptr<Core::Message> message) override { received.push_back(std::move(message)); }
  bool hasFailed() const override { return false; }

  Core::Uri uri;
  std::vector<orv::auto_ptr<Core::Message>> received;
};

// Runs the loop (real time) until `done` holds, looking at least every
// 10 ms: for progress made by another process.
bool runUntil(const std::function<bool()>& done, orv::u32 timeoutMs);
// Waits until the file holds the text; for the output of a peer process.
bool waitForFileText(const std::string& path, const std::string& text, orv::u32 timeoutMs);

// The Python interpreter for peer scripts: the system's when present (a
// version manager's shim on the PATH can take seconds to start).
std::string pythonProgram();

// "MSRP <id> SEND" to `to` from `from` with Message-ID "m-<id>", a whole
// Byte-Range, the `extra` header lines, and a text/plain body.
std::string sendPacket(const std::string& id, const std::string& to, const std::string& from,
                       const std::string& body = "Hi", const std::string& extra = "");

}  // namespace Msrp::Testing

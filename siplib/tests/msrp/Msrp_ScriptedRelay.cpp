#include "Msrp_ScriptedRelay.h"

#include <cstdlib>

#include "orv_message_loop.h"
#include "orv_net_connection2.h"

namespace Msrp::Testing {
ScriptedRelay::ScriptedRelay(Core::RelaySettings settings)
    : agent_(std::make_unique<Core::UserAgent>(Core::UserAgent::ConnectionFactory([this] {
                                                 ends.push_back(std::make_shared<RelayEnd>());
                                                 pending_.emplace_back();
                                                 return memoryStream(ends.back());
                                               }),
                                               std::move(settings), "test:")) {}

Core::Path ScriptedRelay::peerPath() const {
  Core::Path path;
  if (!Core::parsePath(kPeerUri, path)) std::abort();
  return path;
}

void ScriptedRelay::pump() {
  for (bool moved = true; moved;) {
    moved = false;
    while (orv::message_loop::dispatch_one()) moved = true;
    for (size_t i = 0; i < ends.size(); ++i) {
      RelayEnd& end = *ends[i];
      if (end.state == orv::network::connection2::connecting) {
        end.accept();
        moved = true;
      }
      pending_[i] += end.takeWritten();
      for (;;) {
        const orv::string_const_ref view(pending_[i].data(), static_cast<orv::i32>(pending_[i].size()));
        const orv::i32 length = view.size() >= 5 ? Core::findPacketEnd(view) : 0;
        if (length == 0) break;
        orv::auto_ptr<Core::Message> message = Core::Message::parse(view.sub(0, length));
        pending_[i].erase(0, static_cast<size_t>(length));
        if (!message) std::abort();  // our side wrote something unreadable
        const Core::Request* request = message->asRequest();
        if (request != nullptr && request->method.ref() == "AUTH") {
          if (answerAuth) {
            end.send(responseTo(*message, "200 OK", std::string("Use-Path: ") + kUsePath + "\r\nExpires: 300\r\n"));
          } else {
            auths_.push_back(std::move(message));
          }
        } else {
          written_.push_back(std::move(message));
        }
        moved = true;
      }
    }
  }
}

std::vector<orv::auto_ptr<Core::Message>> ScriptedRelay::takeWritten() { return std::move(written_); }

std::vector<orv::auto_ptr<Core::Message>> ScriptedRelay::takeAuths() { return std::move(auths_); }

void ScriptedRelay::deliver(const std::string& packet) {
  ends.back()->send(packet);
  pump();
}

std::string ScriptedRelay::peerSend(const Core::PrivateSession& to, const std::string& messageId,
                                    const std::string& body, orv::i64 start, orv::i64 total, char flag,
                                    const std::string& type, const std::string& extra) const {
  const std::string id = "p" + messageId + std::to_string(body.size()) + std::to_string(start);
  std::string range;
  if (start > 0) {
    const orv::i64 last = start + static_cast<orv::i64>(body.size()) - 1;
    const orv::i64 whole = total == -2 ? last : total;
    range = "Byte-Range: " + std::to_string(start) + "-" + std::to_string(last) + "/" +
            (whole < 0 ? std::string("*") : std::to_string(whole)) + "\r\n";
  }
  std::string packet = "MSRP " + id + " SEND\r\nTo-Path: " + pathText(Core::Path{to.ownUri()}) +
                       "\r\nFrom-Path: " + kUsePath + " " + kPeerUri + "\r\nMessage-ID: " + messageId + "\r\n" +
                       range + extra;
  if (!body.empty()) packet += "Content-Type: " + type + "\r\n\r\n" + body + "\r\n";
  return packet + "-------" + id + flag + "\r\n";
}

std::string ScriptedRelay::peerReport(const Core::PrivateSession& to, const std::string& messageId, int code) const {
  const std::string id = "r" + messageId + std::to_string(code);
  return "MSRP " + id + " REPORT\r\nTo-Path: " + pathText(Core::Path{to.ownUri()}) + "\r\nFrom-Path: " + kUsePath +
         " " + kPeerUri + "\r\nMessage-ID: " + messageId + "\r\nStatus: 000 " + std::to_string(code) + "\r\n-------" +
         id + "$\r\n";
}

std::string ScriptedRelay::responseTo(const Core::Message& request, const std::string& status,
                                      const std::string& extra) {
  const std::string id(request.transactionId.data(), static_cast<size_t>(request.transactionId.size()));
  return "MSRP " + id + " " + status + "\r\nTo-Path: " + pathText(request.fromPath) + "\r\nFrom-Path: " +
         pathText(Core::Path{request.toPath[request.toPath.size() - 1]}) + "\r\n" + extra + "-------" + id + "$\r\n";
}

}  // namespace Msrp::Testing

// Broadsoft_Xsi_EventChannel.h: the XSI event channel of an account, a
// long-lived HTTP response on which the server sends one XML document after
// another. `Hidden::EventChannel` holds its two HTTP clients (streaming: no
// time limit; keep-alive: "Connection: Keep-Alive") and `BodyParser`, which
// cuts the stream of documents into a queue of trees. Nothing opens the
// channel yet: its state stays 0 (idle), which the shared object's stop
// check counts as idle together with 4 and 5.
//
// BodyParser: primed with "<StreamRoot>", a wrapper that never closes, so
// each later root element is one document. An element's data is its own
// text with leading and trailing white space removed (text between children
// joins); white space between documents is ignored. A closing tag that does
// not match, an attribute or closing tag at the wrapper level, more than 64
// levels, a document over 1 MiB or a 65th queued document stops the parse
// for good (the limits bound what a server can make us hold); documents
// completed before stay queued. reset() drops the partial document only.
//
// Owns: its clients, the parser and the queue of documents.
// Thread: loop-bound: the shared object's dispatcher thread.
// Errors: none thrown but allocation; a stopped parse shows as failed().
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_http_client.h"
#include "orv_net_communicator2.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_parser.h"
#include "orv_xml_tree.h"

namespace Broadsoft::Xsi {
struct Settings;
}  // namespace Broadsoft::Xsi

namespace Broadsoft::Xsi::Hidden {

class EventChannel : orv::noncopyable {
 public:
  // Limits of what the parser holds.
  static constexpr orv::i32 kMaxDepth = 64;  // the wrapper included
  static constexpr orv::i64 kMaxDocumentBytes = orv::i64{1} << 20;
  static constexpr orv::i32 kMaxQueuedDocuments = 64;

  class BodyParser final : public orv::xml::observer {
   public:
    BodyParser();
    ~BodyParser() override;

    // Body bytes in arrival order; false once the parse has stopped.
    bool feed(orv::string_const_ref bytes);
    bool failed() const noexcept { return m_parser.failed(); }
    // Complete documents, oldest first.
    const orv::array<orv::auto_ptr<orv::xml::tree>>& documents() const noexcept { return m_documents; }

    bool start_element(orv::string_const_ref name) override;
    bool end_element() override;
    bool end_element_named(orv::string_const_ref name) override;
    bool attribute(orv::string_const_ref name, orv::string_const_ref value) override;
    bool character(orv::u8 byte) override;
    void reset() override;

   private:
    // Counts the bytes of the document being read; false past the limit.
    bool count(orv::i64 bytes);

    orv::xml::parser m_parser;
    orv::array<orv::auto_ptr<orv::xml::tree>> m_open;  // outermost first
    orv::array<orv::auto_ptr<orv::xml::tree>> m_documents;
    orv::array<orv::i32> m_textStarts;
    orv::string m_text;
    orv::i64 m_documentBytes = 0;
  };

  // The HTTP client options of the channel: 5 redirects, Digest and Basic
  // only over https, the settings' credentials, no "User-Agent"; the
  // streaming form without a time limit, the keep-alive form with
  // "Connection: Keep-Alive".
  static orv::network::http::client_options channelOptions(const Settings& settings, bool streaming);

  EventChannel(orv::network::communicator2& comm, const Settings& settings, orv::string_const_ref sharedName);

  orv::u32 state() const noexcept { return m_state; }
  // Idle: 0, 4 and 5.
  bool idle() const noexcept { return m_state == 0 || m_state == 4 || m_state == 5; }
  const orv::string& name() const noexcept { return m_name; }
  BodyParser& parser() noexcept { return m_parser; }

 private:
  orv::string m_name;
  orv::u32 m_state = 0;
  orv::network::http::client m_streaming;
  orv::network::http::client m_keepAlive;
  BodyParser m_parser;
};

}  // namespace Broadsoft::Xsi::Hidden

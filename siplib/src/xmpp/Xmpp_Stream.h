// Xmpp_Stream.h: `Xmpp::Stream`, the XML stream of one XMPP client session
// (RFC 6120 section 4) over the session's connection: it writes the stream
// header, stanzas and the closing tag, and turns the bytes that arrive into
// complete stanzas, one `orv::xml::tree` each, through the foundation's
// byte-driven parser and the stream's observer `Xmpp::Stream::Xml`. The
// stream knows nothing of the session's steps: its owner resets it at every
// stream restart and hears through two notifications when a stanza waits and
// when the server's stream has ended.
//
// Reading: at most 512 bytes per readiness of the connection. A stanza is a
// child of the stream's root element, delivered once its end tag has
// arrived, with the names it was received with; read() resolves them through
// the prefix table (Xmpp_Namespaces.h). Text of an element is its own
// character data around its children, white space trimmed at both ends. The
// root's attributes and text are never delivered.
// The stream ends (ended flag, then the ended notification once every stanza
// received before has been read) when:
// - the server closes its root element;
// - the input is not well formed, or closes an element other than the open
//   one;
// - it carries a document type or other declaration, or a processing
//   instruction other than a leading XML declaration (RFC 6120 section
//   11.1, "restricted XML");
// - a stanza grows beyond 8 MiB (names, attribute names and values and
//   character data as received) or nests deeper than 64 elements;
// also when such input comes before the root element, so a server that
// speaks no XMPP is not waited for forever. After the end no byte is read
// until reset().
// Back-pressure: reading pauses while 256 or more stanzas wait and resumes
// when half of them have been read (one read of 512 bytes may still add what
// it holds beyond 256).
// Logs: every stanza read and written is recorded as a debug incident on the
// owner's channel ("Xmpp::Stream::read", "Xmpp::Stream::write"), with the
// text of SASL auth, response, challenge and success elements left out and
// the keys of Jingle RTP crypto elements masked.
//
// Owns: its parser, the stanzas being built and the queue; the connection is
//   borrowed and must outlive the stream.
// Thread: loop-bound (the connection's dispatcher thread).
// Errors: none thrown for bad input; allocation failures throw as the
//   foundation's containers do.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_auto_ptr.h"
#include "orv_message.h"
#include "orv_string.h"
#include "orv_types.h"
#include "orv_xml_parser.h"
#include "orv_xml_tree.h"

namespace orv::network {
class connection2;
}  // namespace orv::network

namespace Xmpp {

class Stream : orv::noncopyable {
 public:
  static constexpr orv::i32 kReadBytes = 512;
  static constexpr orv::i32 kMaxStanzaBytes = 8 << 20;
  static constexpr orv::i32 kMaxStanzaDepth = 64;
  static constexpr orv::u32 kPauseQueued = 256;
  static constexpr orv::u32 kResumeQueued = kPauseQueued / 2;

  class Xml;

  // The stream on the session's connection, in its initial reading state;
  // `logChannel` is the session's incident channel.
  Stream(orv::network::connection2& connection, orv::string_const_ref logChannel);
  ~Stream();

  // Installs the read callback on the connection (when the session opens
  // the stream, after each reset).
  void startReading();
  // Takes the oldest waiting stanza into `stanza`, resolved. Only while
  // hasStanza().
  void read(orv::xml::tree& stanza);
  // Writes the text unless the stream is closed. The connection buffers what
  // it cannot send at once; the count it returns is not looked at.
  void write(orv::string_const_ref text);
  // Writes a stanza built with prefixed names (Xmpp_Namespaces.h) in
  // default-namespace form.
  void writeStanza(const orv::xml::tree& stanza);
  // The stream header: the start tag of "stream:stream" to `host`, with
  // xml:lang "en", version "1.0", the "stream" prefix and the default
  // namespace "jabber:client", and a line feed; no XML declaration.
  void writeHeader(orv::string_const_ref host);
  // Writes "</stream:stream>" and a line feed; nothing more is written
  // until reset().
  void close();
  // Back to the freshly constructed reading state: the pending read and both
  // notifications withdrawn (the owner's messages included: it installs them
  // again), flags cleared, the parser restarted, stanzas dropped. Reading
  // starts again with startReading().
  void reset();

  bool hasStanza() const noexcept;
  orv::u32 queued() const noexcept;
  bool isEnded() const noexcept { return m_ended; }
  bool isClosed() const noexcept { return m_closed; }
  bool isRootSeen() const noexcept;

  // The owner's messages: a stanza waits; the server's stream has ended.
  // Each is posted once and consumed. The stanza message, installed again,
  // is posted at once while stanzas wait; the end is announced once per
  // stream (until reset()), after the last stanza was read.
  void setStanzaMessage(orv::auto_ptr<orv::message>&& message);
  void setEndedMessage(orv::auto_ptr<orv::message>&& message);

  // The connection's read callback.
  void onReadable(int tag);

 private:
  // Posts whichever notification is due.
  void notifyOwner();
  void announceEnd();
  void armRead();
  void logReadFailure();

  orv::network::connection2& m_connection;
  orv::string m_logChannel;
  orv::auto_ptr<Xml> m_xml;
  bool m_closed = false;
  bool m_ended = false;
  bool m_endAnnounced = false;
  bool m_paused = false;
  orv::notifier m_stanzaNotifier;
  orv::notifier m_endedNotifier;
  // Shared with the read callback handed to the connection, which may
  // outlive the stream or a reset: it reaches the stream only while this
  // holds the stream's address.
  orv::shared_ptr<Stream*> m_readTarget;
};

// The stream's parse observer: builds the children of the root element into
// stanza trees and queues them. Usable on its own (it owns its parser):
// feed() takes bytes, take() hands the stanzas out in order, unresolved.
class Stream::Xml final : public orv::xml::observer {
 public:
  enum class Failure : orv::u8 { None, Malformed, RestrictedXml, StanzaTooLarge, NestedTooDeeply };
  // "None", "Malformed XML", "Restricted XML", "Stanza too large",
  // "Stanza nested too deeply".
  static orv::string_const_ref failureText(Failure failure) noexcept;

  Xml();
  ~Xml() override;

  // Runs the parser over the bytes; false once the input has failed (until
  // restart()). Bytes after the root's end are not looked at.
  bool feed(orv::array_const_ref<orv::u8> bytes);
  // A new parser and no state: stanzas, open elements and flags dropped.
  void restart();

  bool hasStanza() const noexcept { return m_written != m_read; }
  orv::u32 queued() const noexcept { return m_written - m_read; }
  // Moves the oldest stanza into `stanza`. Only while hasStanza().
  void take(orv::xml::tree& stanza);

  bool isRootSeen() const noexcept { return m_rootSeen; }
  // The root element has closed.
  bool isRootClosed() const noexcept { return m_rootSeen && m_depth == 0; }
  bool isFailed() const noexcept { return m_parser->failed(); }
  Failure failure() const noexcept { return m_failure; }

  // Observer slots; each returns false (ending the parse) on input that
  // cannot be part of a stream (see Xmpp::Stream).
  bool start_element(orv::string_const_ref name) override;
  bool end_element() override;
  bool end_element_named(orv::string_const_ref name) override;
  bool attribute(orv::string_const_ref name, orv::string_const_ref value) override;
  bool character(orv::u8 byte) override;
  orv::i32 characters(const orv::u8* bytes, orv::i32 count) override;
  void reset() override;

 private:
  // Counts bytes of the stanza being built; false past the cap.
  bool count(orv::i32 bytes) noexcept;
  // After a stanza element closed: the stanza, when that was its outermost
  // element, goes to the queue.
  bool closed(bool accepted);
  void push(orv::auto_ptr<orv::xml::tree>&& stanza);
  void dropQueue() noexcept;

  orv::auto_ptr<orv::xml::parser> m_parser;
  // Builds the stanza being received; its root is the stanza element.
  orv::xml::tree_builder m_builder;
  orv::string m_rootName;
  // Open elements, the stream's root included.
  orv::i32 m_depth = 0;
  orv::i64 m_stanzaBytes = 0;
  bool m_rootSeen = false;
  Failure m_failure = Failure::None;
  // The queue: a ring of owned stanzas, slot = counter modulo its size (a
  // power of two); it doubles when full.
  orv::array<orv::xml::tree*> m_ring;
  orv::u32 m_read = 0;
  orv::u32 m_written = 0;
};

}  // namespace Xmpp

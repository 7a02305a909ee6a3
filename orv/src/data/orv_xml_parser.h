// orv_xml_parser.h: the byte-driven XML reader behind every XML document of
// the system (settings, accounts, provisioning, presence and XCAP documents,
// SIP bodies, the XMPP stream and a server's event channel).
//
// `orv::xml::parser` is a state machine fed one byte at a time, in pieces of
// any size; it keeps no tree and reports what it reads to an
// `orv::xml::observer`. It reads a practical subset of XML: one root element
// with nested elements, attributes in single or double quotes, character
// data, CDATA sections, comments, processing instructions and declarations
// (skipped, unless the owner refuses them: refuse_restricted_markup()), the entities amp, apos, quot, lt, gt, euro and nbsp (a plain
// space), and decimal ("&#65;") and hexadecimal ("&#x41;") character
// references. It checks little: end tags are not matched against start tags
// (the observer does that), names are not checked, duplicate attributes pass,
// the encoding is not decoded, and namespaces are not known (names keep their
// prefixes; see orv_xml_namespace.h). Text before the root and after it is
// never reported. White space here is tab, LF, CR and space only.
//
// A NUL byte anywhere in the document is malformed, as XML 1.0 has no such
// character (the writer refuses it too, so whatever is read can be written
// back). A character reference to U+0000, to a surrogate (U+D800-U+DFFF) or
// beyond U+10FFFF becomes U+FFFD, so no reference smuggles a NUL or an
// invalid UTF-8 sequence into the text. An entity or reference that is not well formed
// ("a & b", "&#X41;") stays in the text as written.
//
// Owns: its buffers; the observer is borrowed and must outlive the parser.
// Thread: one thread at a time; parsers share nothing.
// Errors: a malformed byte or a refusal of the observer moves the parser into
//   a final error state (feed() returns false from then on); the position of
//   the error shows only through `consumed`. Buffer growth may throw
//   "Requested capacity too large" or std::bad_alloc; the parser must not be
//   used after that.
#pragma once

#include "orv_array.h"
#include "orv_array_ref.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::xml {

// Receives the events of a parser. Every operation that returns bool returns
// true to go on; false is a refusal and stops the parser for good. Views
// passed in point into the parser's buffers and are valid during the call.
class observer {
 public:
  virtual ~observer() = default;

  // A start tag's name has ended; its attributes follow one by one.
  [[nodiscard]] virtual bool start_element(string_const_ref name) = 0;
  // An empty-element tag ("/>") has closed the current element.
  [[nodiscard]] virtual bool end_element() = 0;
  // An end tag with this name has been read; the parser does not compare it
  // with the open element.
  [[nodiscard]] virtual bool end_element_named(string_const_ref name) = 0;
  // One attribute of the current start tag, entities already replaced.
  [[nodiscard]] virtual bool attribute(string_const_ref name, string_const_ref value) = 0;
  // One byte of character data of the current element (entity replacements,
  // CDATA content and white space included).
  [[nodiscard]] virtual bool character(u8 byte) = 0;
  // Drops all partial state; called by owners that restart a stream, never
  // by the parser.
  virtual void reset() = 0;
  // Entities beyond the built-in ones: `entity` is the whole text from "&"
  // to ";". An observer that knows it writes the replacement and returns
  // true. The default knows none.
  [[nodiscard]] virtual bool named_entity(string_const_ref entity, string& replacement);
  // Numeric references: an observer that wants its own encoding writes the
  // replacement and returns true. The default leaves the parser's UTF-8.
  [[nodiscard]] virtual bool character_reference(u32 code_point, string& replacement);
  // A run of character data at once; returns how many bytes were taken (a
  // count below `count` is a refusal). The default hands the bytes to
  // `character` one by one, so an observer needs only one of the two.
  [[nodiscard]] virtual i32 characters(const u8* bytes, i32 count);
};

}  // namespace orv::xml

#include "orv_xml_machine.h"

namespace orv::xml {

extern template class detail::machine<observer>;

class parser : noncopyable {
 public:
  explicit parser(observer& events);
  ~parser();

  // Runs the machine over the bytes in order, stopping before a byte when the
  // parser is in its error state, when the root element has closed, or at
  // the end of the bytes. `consumed`, when given, receives the number of
  // bytes processed (bytes after the root's final ">" are not counted; the
  // byte that caused an error is). Returns false exactly when the parser is
  // in its error state. Feeding a document in pieces gives the same events as
  // feeding it whole.
  [[nodiscard]] bool feed(const u8* bytes, i32 count, u32* consumed = nullptr);
  [[nodiscard]] bool feed(string_const_ref text, u32* consumed = nullptr) {
    return feed(reinterpret_cast<const u8*>(text.data()), text.size(), consumed);
  }

  // Optional cap for owners fed from the network: once this many bytes have
  // been processed in total, the next byte puts the parser into its error
  // state. 0 (the default) means no cap.
  void set_byte_limit(u64 bytes) noexcept { byte_limit_ = bytes; }

  // Restricted markup, for XML streams that must not carry it (XMPP, RFC
  // 6120 section 11.1): once refused, a document type or other declaration
  // ("<!" not opening a comment or CDATA section) and a processing
  // instruction move the parser into its error state instead of being
  // skipped; only an XML declaration ("<?xml" and white space or "?") that is
  // the first markup of the document passes. Comments stay allowed. Set it
  // before the first feed. refused_restricted_markup() tells whether such
  // markup was the cause of the error state.
  void refuse_restricted_markup(bool refuse) noexcept { machine_.refuse_restricted_markup(refuse); }
  bool refused_restricted_markup() const noexcept { return machine_.refused_restricted_markup(); }

  bool failed() const noexcept { return machine_.state() == detail::kError; }
  // The root element has closed; further bytes are not looked at.
  bool done() const noexcept { return machine_.state() == detail::kRootClosed; }

 private:
  detail::machine<observer> machine_;
  u64 processed_ = 0;
  u64 byte_limit_ = 0;
};

}  // namespace orv::xml

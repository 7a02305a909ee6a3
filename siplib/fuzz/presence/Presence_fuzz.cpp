// Fuzz target of the presence intake (Presence::processDocument): the input
// is a run of documents separated by a line "%%"; each starts with a line
// holding its content type (anything, so that random types reach every
// branch of the dispatch), optionally "account|" before it, then the body.
// All documents go to one Presence, as NOTIFY bodies of several watched
// parties would.
// Properties beside survival, after each document: the model's invariants
// hold (a URI is an entity exactly when an entry names it, with exactly
// those paths; never both watched and unwatched; sibling keys unique);
// during the callbacks: a created path resolves to its element, a deleted
// one no longer does, a replaced entity document belongs to an entity, and
// an added watch has a URI.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Presence.h"
#include "orv_fuzz_check.h"

namespace {

using orv::i32;

orv::string_const_ref viewOf(std::string_view text) {
  return orv::string_const_ref(text.data(), static_cast<i32>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  Presence presence("norvatel");
  Presence::Observer observer;
  observer.listEntryCreated = [&presence](const Presence::ListEntry::Path& path) {
    ORV_FUZZ_CHECK(presence.findListEntryNode(path).node != nullptr);
  };
  observer.listEntryDeleted = [&presence](const Presence::ListEntry::Path& path) {
    ORV_FUZZ_CHECK(presence.findListEntryNode(path).node == nullptr);
  };
  observer.entityPresenceChanged = [&presence](const orv::string& uri) {
    ORV_FUZZ_CHECK(presence.findEntity(uri) != nullptr);
  };
  observer.watchedUriAdded = [&presence](const orv::string&, const orv::string& uri) {
    ORV_FUZZ_CHECK(!uri.empty());
    (void)presence;
  };
  observer.attach(&presence);

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t separator = rest.find("\n%%\n");
    std::string_view document = rest.substr(0, separator);
    rest = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 4);
    const std::size_t lineEnd = document.find('\n');
    std::string_view head = document.substr(0, lineEnd);
    const std::string_view body = lineEnd == std::string_view::npos ? std::string_view() : document.substr(lineEnd + 1);
    std::string_view account = "acc";
    const std::size_t bar = head.find('|');
    if (bar != std::string_view::npos) {
      account = head.substr(0, bar);
      head = head.substr(bar + 1);
    }
    orv::mime::content_type type;
    if (!type.parse(viewOf(head))) continue;
    presence.processDocument(viewOf(account), type, viewOf(body));
    ORV_FUZZ_CHECK(presence.invariantsHold());
  }
  return 0;
}

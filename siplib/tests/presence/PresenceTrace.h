// PresenceTrace.h: an observer of a Presence that writes every callback as
// one line of text, for tests that compare what a document made the model
// report, and in which order, with an expected trace:
//   created acc/Friends          listEntryCreated
//   willChange acc/Friends/x     listEntryWillChange
//   changed acc/Friends/x        listEntryChanged
//   deleted acc/Friends          listEntryDeleted
//   added acc sip:x              watchedUriAdded
//   removed acc sip:x            watchedUriRemoved
//   presence sip:x               entityPresenceChanged
//   authorizations acc           authorizationsChanged
//   my                           myPresenceChanged
//   attached / detached          presenceChanged
// Also the helpers the presence tests share: content types and documents
// handed in as text.
// Thread: the test's (the Presence's loop thread).
#pragma once

#include <string>
#include <vector>

#include "Presence.h"

namespace PresenceTesting {

class Trace {
 public:
  Trace();
  explicit Trace(Presence& presence);

  Presence::Observer observer;
  std::vector<std::string> lines;

  // The lines so far, then forgets them.
  std::vector<std::string> take();
};

// "application/pidf+xml" and the like; parsing must succeed.
orv::mime::content_type contentType(const char* text);
// Hands a text document to the Presence.
void hand(Presence& presence, const char* accountId, const char* type, const std::string& body);

// The store's account document in outline: element, key, "display
// name", uri= of a list, then the children in parentheses:
//   resource-lists acc(list Friends "Best"(entry sip:a), entry sip:b)
// ("" when the account has none).
std::string storedLists(const Presence& presence, const char* accountId);

}  // namespace PresenceTesting

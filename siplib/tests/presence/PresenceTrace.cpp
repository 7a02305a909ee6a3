#include "PresenceTrace.h"

#include "orv_test_support.h"

namespace PresenceTesting {

namespace {

std::string text(const orv::string& value) { return orv::testing_support::std_text(value); }

}  // namespace

Trace::Trace() {
  observer.presenceChanged = [this] { lines.push_back(observer.presence != nullptr ? "attached" : "detached"); };
  observer.myPresenceChanged = [this] { lines.push_back("my"); };
  observer.watchedUriAdded = [this](const orv::string& account, const orv::string& uri) {
    lines.push_back("added " + text(account) + " " + text(uri));
  };
  observer.watchedUriRemoved = [this](const orv::string& account, const orv::string& uri) {
    lines.push_back("removed " + text(account) + " " + text(uri));
  };
  observer.entityPresenceChanged = [this](const orv::string& uri) { lines.push_back("presence " + text(uri)); };
  observer.authorizationsChanged = [this](const orv::string& account) {
    lines.push_back("authorizations " + text(account));
  };
  observer.listEntryCreated = [this](const Presence::ListEntry::Path& path) {
    lines.push_back("created " + text(path.toString()));
  };
  observer.listEntryWillChange = [this](const Presence::ListEntry::Path& path) {
    lines.push_back("willChange " + text(path.toString()));
  };
  observer.listEntryChanged = [this](const Presence::ListEntry::Path& path) {
    lines.push_back("changed " + text(path.toString()));
  };
  observer.listEntryDeleted = [this](const Presence::ListEntry::Path& path) {
    lines.push_back("deleted " + text(path.toString()));
  };
}

Trace::Trace(Presence& presence) : Trace() {
  observer.attach(&presence);
  lines.clear();
}

std::vector<std::string> Trace::take() {
  std::vector<std::string> taken;
  taken.swap(lines);
  return taken;
}

orv::mime::content_type contentType(const char* text) {
  orv::mime::content_type type;
  EXPECT_TRUE(type.parse(text)) << text;
  return type;
}

void hand(Presence& presence, const char* accountId, const char* type, const std::string& body) {
  presence.processDocument(accountId, contentType(type), orv::testing_support::view_of(body));
}

namespace {

void outline(const orv::xml::tree& node, std::string& out) {
  out += orv::testing_support::std_text(node.name);
  out += " " + orv::testing_support::std_text(Presence::keyOf(node));
  const bool named = !node.children.empty() && node.children[0]->name.ref() == orv::string_const_ref("display-name");
  if (named) out += " \"" + orv::testing_support::std_text(node.children[0]->data) + "\"";
  if (Presence::isList(node) && node.attributes.find_index("uri") < node.attributes.size()) {
    out += " uri=" + orv::testing_support::std_text(node.attributes.get("uri"));
  }
  const int first = named ? 1 : 0;
  if (node.children.size() <= first) return;
  out += "(";
  for (int i = first; i < node.children.size(); ++i) {
    if (i != first) out += ", ";
    outline(*node.children[i], out);
  }
  out += ")";
}

}  // namespace

std::string storedLists(const Presence& presence, const char* accountId) {
  Presence::ListEntry::Path path;
  path.push_back(accountId);
  const Presence::NodeRef found = presence.findListEntryNode(path);
  if (found.node == nullptr) return "";
  std::string out;
  outline(*found.node, out);
  return out;
}

}  // namespace PresenceTesting

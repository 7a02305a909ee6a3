#include "orv_sdp_connections.h"

#include <utility>

namespace orv::sdp {
namespace {

// The media description's only connection, moved out into a new owner; the
// description is left without connections.
auto_ptr<connection> take_only_connection(media_description& media) {
  auto_ptr<connection> taken = new_connection();
  *taken = std::move(*media.connections[0]);
  media.connections.clear();
  return taken;
}

bool is_refused(const media_description& media) noexcept {
  return media.port.ref() == "0";
}

}  // namespace

session_description& consolidate_connections(session_description& description) {
  auto_ptr_array<media_description>& media = description.media;
  if (media.empty()) return description;
  if (media.size() == 1) {
    if (media[0]->connections.size() == 1) description.connection = take_only_connection(*media[0]);
    return description;
  }

  // Distinct single connections, in order of first sight from the last media
  // description, with the number of descriptions using each.
  array<connection> distinct;
  array<u32> counts;
  for (i32 i = media.size(); i-- > 0;) {
    const media_description& m = *media[i];
    if (m.connections.empty()) return description;
    if (m.connections.size() != 1) continue;
    const connection& c = *m.connections[0];
    i32 seen = 0;
    while (seen < distinct.size() && !(distinct[seen] == c)) ++seen;
    if (seen < distinct.size()) {
      ++counts[seen];
    } else if (!is_refused(m) && !(c.address.ref() == "0.0.0.0")) {
      distinct.push_back(c);
      counts.push_back(1);
    }
  }

  if (!distinct.empty()) {
    i32 chosen = 0;
    for (i32 k = 1; k < counts.size(); ++k) {
      if (counts[k] > counts[chosen]) chosen = k;
    }
    description.connection.reset();
    for (i32 i = media.size(); i-- > 0;) {
      media_description& m = *media[i];
      if (m.connections.size() != 1) continue;
      if (*m.connections[0] == distinct[chosen]) {
        if (description.connection) {
          m.connections.clear();
        } else {
          description.connection = take_only_connection(m);
        }
      } else if (is_refused(m)) {
        m.connections.clear();
      }
    }
    return description;
  }

  // Every stream with one connection is refused or on hold.
  if (!description.connection) {
    bool any_single = false;
    for (const media_description* m : media) any_single = any_single || m->connections.size() == 1;
    // Only descriptions with several connections: there is no line to
    // turn into the hold address, and none is invented.
    if (!any_single) return description;
  }
  for (i32 i = media.size(); i-- > 0;) {
    media_description& m = *media[i];
    if (m.connections.size() != 1) continue;
    if (description.connection) {
      m.connections.clear();
    } else {
      description.connection = take_only_connection(m);
    }
  }
  description.connection->network_type = "IN";
  description.connection->address_type = "IP4";
  description.connection->address = "0.0.0.0";
  return description;
}

}  // namespace orv::sdp

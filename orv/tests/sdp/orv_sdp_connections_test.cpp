#include "orv_sdp_connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_sdp_test_documents.h"

namespace orv::sdp {
namespace {

using testing::text;

struct media_spec {
  const char* port;
  std::vector<const char*> addresses;  // one IN IP4 connection per address
};

session_description document(const char* session_address, const std::vector<media_spec>& media) {
  session_description d;
  if (session_address != nullptr) {
    d.connection = new_connection();
    d.connection->network_type = "IN";
    d.connection->address_type = "IP4";
    d.connection->address = session_address;
  }
  for (const media_spec& spec : media) {
    auto_ptr<media_description> m = make_auto<media_description>();
    m->port = spec.port;
    for (const char* address : spec.addresses) {
      auto_ptr<connection> c = new_connection();
      c->network_type = "IN";
      c->address_type = "IP4";
      c->address = address;
      m->connections.push_back(std::move(c));
    }
    d.media.push_back(std::move(m));
  }
  return d;
}

// "<session address or ->; <media addresses joined by ,>; ..."
std::string describe(const session_description& d) {
  std::string out = d.connection ? text(d.connection->network_type) + " " + text(d.connection->address_type) + " " +
                                       text(d.connection->address)
                                 : "-";
  for (const media_description* m : d.media) {
    out += ";";
    for (i32 i = 0; i < m->connections.size(); ++i) out += (i > 0 ? "," : "") + text(m->connections[i]->address);
  }
  return out;
}

TEST(SdpConnections, Consolidation) {
  struct consolidation_case {
    const char* name;
    const char* session;
    std::vector<media_spec> media;
    std::string expected;
  };
  const consolidation_case cases[] = {
      {"no media", "192.0.2.7", {}, "IN IP4 192.0.2.7"},
      {"one media with one connection", "192.0.2.7", {{"1", {"192.0.2.1"}}}, "IN IP4 192.0.2.1;"},
      {"one media with two connections", nullptr, {{"1", {"192.0.2.1", "192.0.2.2"}}}, "-;192.0.2.1,192.0.2.2"},
      {"audio and video on one address",
       nullptr,
       {{"1", {"192.0.2.1"}}, {"2", {"192.0.2.1"}}},
       "IN IP4 192.0.2.1;;"},
      {"tie goes to the last media description",
       nullptr,
       {{"1", {"192.0.2.1"}}, {"2", {"192.0.2.2"}}},
       "IN IP4 192.0.2.2;192.0.2.1;"},
      {"majority wins",
       "192.0.2.9",
       {{"1", {"192.0.2.1"}}, {"2", {"192.0.2.1"}}, {"3", {"192.0.2.2"}}},
       "IN IP4 192.0.2.1;;;192.0.2.2"},
      {"refused stream loses its connection",
       nullptr,
       {{"1", {"192.0.2.1"}}, {"0", {"192.0.2.9"}}},
       "IN IP4 192.0.2.1;;"},
      {"all on hold",
       "192.0.2.7",
       {{"1", {"0.0.0.0"}}, {"2", {"0.0.0.0"}}},
       "IN IP4 0.0.0.0;;"},
      {"all on hold without session connection",
       nullptr,
       {{"1", {"0.0.0.0"}}, {"0", {"192.0.2.1"}}, {"3", {"a", "b"}}},
       "IN IP4 0.0.0.0;;;a,b"},
      {"a media without connection stops everything",
       "192.0.2.7",
       {{"1", {"192.0.2.1"}}, {"2", {}}},
       "IN IP4 192.0.2.7;192.0.2.1;"},
      {"several connections everywhere", nullptr, {{"1", {"a", "b"}}, {"2", {"c", "d"}}}, "-;a,b;c,d"},
  };
  for (const consolidation_case& c : cases) {
    SCOPED_TRACE(c.name);
    session_description d = document(c.session, c.media);
    EXPECT_EQ(&consolidate_connections(d), &d);
    EXPECT_EQ(describe(d), c.expected);
  }
}

}  // namespace
}  // namespace orv::sdp

// The presence intake against a real presence server: kamailio 5.6 with
// presence, presence_xml, pua and rls on 127.0.0.1 (free ports, its own
// configuration and databases in a temporary folder, ended by its process
// id). The resource lists, RLS services and presence rules go into its XCAP
// table through xcap_server with curl; sipp publishes a PIDF document and
// subscribes to the list (RFC 4662), to watcher information (RFC 3857) and
// to one presentity. The NOTIFY bodies kamailio sends are handed to
// processDocument with their content types.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Presence.h"
#include "PresenceTrace.h"
#include "orv_message_loop.h"
#include "orv_test_files.h"
#include "orv_test_ports.h"
#include "orv_test_process.h"
#include "orv_test_support.h"

namespace {

namespace ts = orv::testing_support;
using Lines = std::vector<std::string>;

constexpr const char* kKamailioModules = "/usr/lib/x86_64-linux-gnu/kamailio/modules/";
constexpr const char* kKamailioSchemas = "/usr/share/kamailio/";

std::string kamailioConfiguration(const ts::temp_folder& folder, int sipPort, int httpPort) {
  const std::string sqlite = "sqlite://" + folder.at("presence.db");
  const std::string text = "text://" + folder.at("dbtext");
  const std::string server = "127.0.0.1:" + std::to_string(sipPort);
  return "#!KAMAILIO\n"
         "debug=2\nlog_stderror=yes\nchildren=2\ntcp_children=1\nauto_aliases=no\n"
         "listen=udp:" + server + "\nlisten=tcp:127.0.0.1:" + std::to_string(httpPort) + "\n"
         "alias=\"127.0.0.1\"\ntcp_accept_no_cl=yes\n"
         "mpath=\"" + std::string(kKamailioModules) + "\"\n"
         "loadmodule \"kex.so\"\nloadmodule \"db_sqlite.so\"\nloadmodule \"db_text.so\"\nloadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\nloadmodule \"maxfwd.so\"\n"
         "loadmodule \"textops.so\"\nloadmodule \"siputils.so\"\nloadmodule \"xhttp.so\"\n"
         "loadmodule \"xcap_server.so\"\nloadmodule \"presence.so\"\nloadmodule \"presence_xml.so\"\n"
         "loadmodule \"pua.so\"\nloadmodule \"rls.so\"\n"
         "modparam(\"xcap_server\", \"db_url\", \"" + sqlite + "\")\n"
         "modparam(\"presence\", \"db_url\", \"" + sqlite + "\")\n"
         "modparam(\"presence\", \"server_address\", \"sip:ps@" + server + "\")\n"
         "modparam(\"presence\", \"subs_db_mode\", 2)\n"
         "modparam(\"presence_xml\", \"db_url\", \"" + sqlite + "\")\n"
         "modparam(\"presence_xml\", \"integrated_xcap_server\", 1)\n"
         "modparam(\"pua\", \"db_url\", \"" + sqlite + "\")\n"
         "modparam(\"pua\", \"db_mode\", 0)\n"
         "modparam(\"pua\", \"outbound_proxy\", \"sip:" + server + "\")\n"
         // rls keeps its watchers and back-end states in db_text: with
         // db_sqlite 5.6.3 its NOTIFY handling crashes the worker.
         "modparam(\"rls\", \"db_url\", \"" + text + "\")\n"
         "modparam(\"rls\", \"rlpres_db_url\", \"" + text + "\")\n"
         "modparam(\"rls\", \"xcap_db_url\", \"" + sqlite + "\")\n"
         "modparam(\"rls\", \"integrated_xcap_server\", 1)\n"
         "modparam(\"rls\", \"server_address\", \"sip:rls@" + server + "\")\n"
         "modparam(\"rls\", \"outbound_proxy\", \"sip:" + server + "\")\n"
         "modparam(\"rls\", \"to_presence_code\", 10)\n"
         "modparam(\"rls\", \"waitn_time\", 1)\n"
         "request_route {\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "  if (is_method(\"SUBSCRIBE\")) {\n"
         "    $var(ret) = rls_handle_subscribe();\n"
         "    if ($var(ret) == 10) handle_subscribe();\n"
         "    exit;\n"
         "  }\n"
         "  if (is_method(\"PUBLISH\")) {\n"
         "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
         "    handle_publish();\n"
         "    t_release();\n"
         "    exit;\n"
         "  }\n"
         "  if (is_method(\"NOTIFY\")) {\n"
         "    $var(ret) = rls_handle_notify();\n"
         "    if ($var(ret) == 1) exit;\n"
         "    t_relay();\n"
         "    exit;\n"
         "  }\n"
         "  if (has_totag()) { t_relay(); exit; }\n"
         "  sl_send_reply(\"404\", \"Not here\");\n"
         "}\n"
         "event_route[xhttp:request] {\n"
         "  set_reply_close();\n"
         "  set_reply_no_connect();\n"
         "  if ($hu =~ \"^/xcap-root/\" && $rm == \"PUT\") { xcaps_put(\"$(hu{s.select,4,/})\", \"$hu\", \"$rb\"); exit; }\n"
         "  xhttp_reply(\"404\", \"Not Found\", \"text/plain\", \"\");\n"
         "}\n";
}

// A PUBLISH of a PIDF document, and a SUBSCRIBE that answers the first
// NOTIFY and a second one if it comes within 3 s (RLS sends the back-end
// states in a later one).
constexpr const char* kPublishScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="publish">
  <send retrans="500"><![CDATA[
      PUBLISH sip:[user]@127.0.0.1 SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[user]@127.0.0.1>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[user]@127.0.0.1>
      Call-ID: [call_id]
      CSeq: 1 PUBLISH
      Max-Forwards: 70
      Event: presence
      Expires: 3600
      Content-Type: application/pidf+xml
      Content-Length: [len]

      <?xml version="1.0" encoding="UTF-8"?>
      <presence xmlns="urn:ietf:params:xml:ns:pidf" entity="sip:[user]@127.0.0.1"><tuple id="t1"><status><basic>open</basic></status><contact>sip:[user]@127.0.0.1</contact><note>At lunch</note></tuple></presence>
    ]]></send>
  <recv response="200"/>
</scenario>
)";

// The answer to the NOTIFY just received.
constexpr const char* kAnswerNotify = R"(  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]></send>
)";

const std::string kSubscribeScenario = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="subscribe">
  <send retrans="500"><![CDATA[
      SUBSCRIBE sip:[target]@127.0.0.1 SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[user]@127.0.0.1>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[target]@127.0.0.1>
      Call-ID: [call_id]
      CSeq: 1 SUBSCRIBE
      Contact: <sip:[user]@[local_ip]:[local_port]>
      Max-Forwards: 70
      Event: [event]
      Supported: eventlist
      Accept: application/pidf+xml, application/rlmi+xml, multipart/related, application/watcherinfo+xml
      Expires: 60
      Content-Length: 0

    ]]></send>
  <recv response="202" optional="true" next="2"/>
  <recv response="200"/>
  <label id="2"/>
  <recv request="NOTIFY" crlf="true"/>
)") + kAnswerNotify + R"(  <recv request="NOTIFY" timeout="3000" ontimeout="9"/>
)" + kAnswerNotify + R"(  <label id="9"/>
</scenario>
)";

constexpr const char* kResourceLists = R"(<?xml version="1.0" encoding="UTF-8"?>
<resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists">
  <list name="friends">
    <display-name>Friends</display-name>
    <entry uri="sip:carol@127.0.0.1"><display-name>Carol</display-name></entry>
    <entry uri="sip:dave@127.0.0.1"/>
  </list>
</resource-lists>
)";

constexpr const char* kPresenceRules = R"(<?xml version="1.0" encoding="UTF-8"?>
<cr:ruleset xmlns:cr="urn:ietf:params:xml:ns:common-policy" xmlns:pr="urn:ietf:params:xml:ns:pres-rules">
  <cr:rule id="a">
    <cr:conditions><cr:identity><cr:one id="sip:alice@127.0.0.1"/></cr:identity></cr:conditions>
    <cr:actions><pr:sub-handling>allow</pr:sub-handling></cr:actions>
    <cr:transformations><pr:provide-all-attributes/></cr:transformations>
  </cr:rule>
</cr:ruleset>
)";

struct Notify {
  std::string contentType;
  std::string body;
};

// The NOTIFY requests sipp received, from its message log (-trace_msg):
// each message follows "message received [N] bytes :" and a blank line.
std::vector<Notify> receivedNotifies(const std::string& log) {
  std::vector<Notify> out;
  static const std::string kMarker = "message received [";
  for (size_t at = log.find(kMarker); at != std::string::npos; at = log.find(kMarker, at + 1)) {
    const size_t length = std::strtoul(log.c_str() + at + kMarker.size(), nullptr, 10);
    const size_t start = log.find("\n\n", at);
    if (start == std::string::npos) break;
    const std::string message = log.substr(start + 2, length);
    if (message.rfind("NOTIFY ", 0) != 0) continue;
    const size_t headEnd = message.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    Notify notify;
    const std::string head = message.substr(0, headEnd + 2);
    const size_t type = head.find("\r\nContent-Type: ");
    if (type != std::string::npos) {
      const size_t valueStart = type + 16;
      notify.contentType = head.substr(valueStart, head.find("\r\n", valueStart) - valueStart);
    }
    notify.body = message.substr(headEnd + 4);
    out.push_back(notify);
  }
  return out;
}

class PresencePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"kamailio", "sipp", "curl", "sqlite3"}) ORV_REQUIRE_TOOL(tool);
    ORV_REQUIRE(std::system((std::string("test -f ") + kKamailioModules + "rls.so -a -f " + kKamailioModules +
                             "xcap_server.so -a -f " + kKamailioModules + "db_sqlite.so")
                                .c_str()) == 0,
                "kamailio-presence-modules, kamailio-sqlite-modules and kamailio-xml-modules");
    sipPort = ts::unused_loopback_udp_port();
    httpPort = ts::unused_loopback_tcp_port();
    std::string setup = "mkdir " + ts::shell_quote(folder.at("dbtext")) + " && cp " + kKamailioSchemas +
                        "dbtext/kamailio/version " + kKamailioSchemas + "dbtext/kamailio/rls_* " +
                        ts::shell_quote(folder.at("dbtext"));
    for (const char* schema : {"standard", "presence", "rls"}) {
      setup += " && sqlite3 " + ts::shell_quote(folder.at("presence.db")) + " < " + kKamailioSchemas + "db_sqlite/" +
               schema + "-create.sql";
    }
    const ts::command_result prepared = ts::run_command(setup);
    ASSERT_EQ(prepared.exit_code, 0) << prepared.output;
    ts::put_file(folder.at("kamailio.cfg"), kamailioConfiguration(folder, sipPort, httpPort));
    ts::put_file(folder.at("publish.xml"), kPublishScenario);
    ts::put_file(folder.at("subscribe.xml"), kSubscribeScenario);
    server = std::make_unique<ts::spawned_tool>(
        std::vector<std::string>{"kamailio", "-f", folder.at("kamailio.cfg"), "-DD", "-E", "-n", "1"},
        folder.at("kamailio.log"));
    ASSERT_TRUE(server->started());
    // Answering once its XCAP port does (any HTTP status).
    bool answering = false;
    for (int attempt = 0; attempt < 100 && !answering; ++attempt) {
      answering = httpStatus("GET", "/", "") != "000";
      if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(answering) << ts::file_content(folder.at("kamailio.log"));
  }

  void TearDown() override {
    if (server) server->stop();
  }

  std::string httpStatus(const char* method, const std::string& path, const std::string& file) {
    std::string command = std::string("curl -s -o /dev/null -w '%{http_code}' -X ") + method;
    if (!file.empty()) command += " --data-binary @" + ts::shell_quote(file);
    command += " " + ts::shell_quote("http://127.0.0.1:" + std::to_string(httpPort) + path);
    return ts::run_command(command).output;
  }

  void putDocument(const std::string& path, const char* content) {
    const std::string file = folder.at("put.xml");
    ts::put_file(file, content);
    EXPECT_EQ(httpStatus("PUT", "/xcap-root/" + path, file), "200") << path;
  }

  // Runs a scenario as `user`; returns the NOTIFY requests it received.
  std::vector<Notify> runSipp(const char* scenario, const std::string& keys) {
    const std::string log = folder.at("sipp-" + std::to_string(++runs) + ".log");
    const std::string command = "timeout 30 sipp 127.0.0.1:" + std::to_string(sipPort) + " -sf " +
                                ts::shell_quote(folder.at(scenario)) + " -m 1 -i 127.0.0.1 -p " +
                                std::to_string(ts::unused_loopback_udp_port()) + " " + keys +
                                " -trace_msg -message_file " + ts::shell_quote(log) +
                                " -nostdin -timeout 15 > /dev/null 2>&1";
    ts::run_command(command);
    return ts::exists(log) ? receivedNotifies(ts::file_content(log)) : std::vector<Notify>{};
  }

  ts::temp_folder folder;
  int sipPort = 0;
  int httpPort = 0;
  int runs = 0;
  std::unique_ptr<ts::spawned_tool> server;
};

TEST_F(PresencePeers, KamailioNotifyBodies) {
  putDocument("resource-lists/users/sip:alice@127.0.0.1/index", kResourceLists);
  putDocument("rls-services/users/sip:alice@127.0.0.1/index",
              ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\">\n"
               "  <service uri=\"sip:alice-friends@127.0.0.1\">\n"
               "    <resource-list>http://127.0.0.1:" +
               std::to_string(httpPort) +
               "/xcap-root/resource-lists/users/sip:alice@127.0.0.1/index/~~/resource-lists/"
               "list%5B@name=%22friends%22%5D</resource-list>\n"
               "    <packages><package>presence</package></packages>\n"
               "  </service>\n"
               "</rls-services>\n")
                  .c_str());
  for (const char* user : {"carol", "dave"}) {
    putDocument(std::string("pres-rules/users/sip:") + user + "@127.0.0.1/index", kPresenceRules);
  }
  runSipp("publish.xml", "-key user carol");
  const std::vector<Notify> list =
      runSipp("subscribe.xml", "-key user alice -key target alice-friends -key event presence");
  runSipp("subscribe.xml", "-key user bob -key target alice -key event presence");
  const std::vector<Notify> watchers =
      runSipp("subscribe.xml", "-key user alice -key target alice -key event presence.winfo");
  const std::vector<Notify> direct =
      runSipp("subscribe.xml", "-key user alice -key target carol -key event presence");
  const std::string serverLog = ts::file_content(folder.at("kamailio.log"));
  EXPECT_EQ(serverLog.find("exited by a signal"), std::string::npos) << serverLog;

  orv::message_loop loop;
  Presence presence("norvatel");
  PresenceTesting::Trace trace(presence);
  PresenceTesting::hand(presence, "alice", "application/resource-lists+xml", kResourceLists);
  EXPECT_EQ(trace.take(), (Lines{"created alice", "created alice/friends", "created alice/friends/sip:dave@127.0.0.1",
                                 "added alice sip:dave@127.0.0.1", "created alice/friends/sip:carol@127.0.0.1",
                                 "added alice sip:carol@127.0.0.1"}));

  // RFC 4662: an RLMI root, then carol's state once the back-end
  // subscription has it (in the first NOTIFY or a later one).
  ASSERT_FALSE(list.empty()) << serverLog;
  for (const Notify& notify : list) {
    EXPECT_EQ(notify.contentType.rfind("multipart/related;type=\"application/rlmi+xml\"", 0), 0u) << notify.contentType;
    PresenceTesting::hand(presence, "alice", notify.contentType.c_str(), notify.body);
  }
  const Lines fromList = trace.take();
  ASSERT_FALSE(fromList.empty()) << list.back().body;
  EXPECT_EQ(fromList, Lines(fromList.size(), "presence sip:carol@127.0.0.1"));
  const Presence::Entity* carol = presence.findEntity("sip:carol@127.0.0.1");
  ASSERT_NE(carol, nullptr);
  ASSERT_EQ(carol->presence->tuples.size(), 1);
  EXPECT_EQ(carol->presence->tuples[0]->status.basic, "open");
  EXPECT_EQ(orv::pidf::note_text(carol->presence->tuples[0]->notes, ""), "At lunch");

  // RFC 3858: bob waits for alice's verdict.
  ASSERT_FALSE(watchers.empty());
  for (const Notify& notify : watchers) {
    EXPECT_EQ(notify.contentType, "application/watcherinfo+xml");
    PresenceTesting::hand(presence, "alice", notify.contentType.c_str(), notify.body);
  }
  EXPECT_EQ(trace.take(), Lines{"authorizations alice"});
  const Presence::Rules& rules = presence.getRules("alice");
  ASSERT_EQ(rules.authorizations.size(), 1);
  EXPECT_EQ(rules.authorizations.at_index(0).value->uri, "sip:bob@127.0.0.1");
  EXPECT_EQ(rules.authorizations.at_index(0).value->state, Presence::Undecided);

  // A presentity's own PIDF NOTIFY.
  ASSERT_FALSE(direct.empty());
  for (const Notify& notify : direct) {
    EXPECT_EQ(notify.contentType, "application/pidf+xml");
    PresenceTesting::hand(presence, "alice", notify.contentType.c_str(), notify.body);
  }
  EXPECT_EQ(trace.take(), Lines(direct.size(), "presence sip:carol@127.0.0.1"));
  EXPECT_TRUE(presence.invariantsHold());
}

}  // namespace

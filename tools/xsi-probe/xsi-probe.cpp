// xsi-probe: the XSI services of one account, driven by hand or by a test.
//
//   xsi-probe --url URL --user U --password P [--ca PEM] [--user-agent T]
//             [--timeout S] [--json] [--verbose] --cmd CMD
//
// URL is the XSI root (up to, not including, "/com.broadsoft.xsi-actions");
// U and P are the XSI user id and password (Digest anywhere, Basic only over
// https); --ca trusts the certificates of PEM in place of the system bundle;
// --user-agent sets the "User-Agent" of every request; --timeout bounds the
// whole run (default 30 s). Commands:
//   services   reads the user's services and the known ones among them;
//   onoff      reads the 22 on/off services: one line per service with its
//              status (unread, active, inactive, failed, refused) and fields;
//   set:SERVICE=1|2[,FIELD=VALUE...]
//              reads the user's services, filters and reads the on/off
//              services, then writes SERVICE (e.g. DoNotDisturb) active (1)
//              or inactive (2) with the fields given by their element names
//              (forwardToPhoneNumber, ringSplash, numberOfRings ...);
//              succeeds when that PUT got a 2xx;
//   anywhere   reads the BroadWorks Anywhere settings, then each location's;
//   blf        starts the busy-lamp field: the list URI, the monitored and
//              the available users;
//   blf-add:ID, blf-remove:ID
//              the same, then the edit, the store it causes and a read of
//              the list after it; succeeds when the store got a 2xx.
// Output: one line per XSI request (method, path, status) and one per
// result; with --json each is a JSON object:
//   {"event":"request","method":"GET","path":"/com...","status":"200"}
//   {"event":"services","state":"ready","services":[{"name":...,"uri":...}],
//    "known":[39,...]}
//   {"event":"onoff","service":"DoNotDisturb","status":"active",
//    "fields":{"ringSplash":"false"}}
//   {"event":"anywhere","alertAllLocationsForClickToDialCalls":false,...,
//    "locations":[{"locationUri":...,"phoneNumber":...,...}]}
//   {"event":"location","locationUri":...,"phoneNumber":...,...}
//   {"event":"blf","state":"ready","listUri":...,"monitored":[{"userId":...,
//    "details":{...}}],"available":[...]}
// --verbose prints the Debug incidents (requests and responses, credentials
// masked) to standard error.
// Exit status: 0 when the command succeeded, 1 when an action or the final
// state failed (or the time ran out), 2 on a usage or set-up error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Broadsoft_Xsi_AccountServices.h"
#include "orv_json.h"
#include "orv_json_text.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "tool_incident_printer.h"

namespace {

using namespace orv;
using Broadsoft::Xsi::AccountServices;
using Broadsoft::Xsi::Anywhere;
using Broadsoft::Xsi::OnOffServicesManager;
using Broadsoft::Xsi::UserServices;

const char kUsage[] =
    "usage: xsi-probe --url URL --user U --password P [--ca PEM] [--user-agent T]\n"
    "                 [--timeout S] [--json] [--verbose]\n"
    "                 --cmd services|onoff|set:SERVICE=1|2[,FIELD=VALUE...]|anywhere|\n"
    "                       blf|blf-add:ID|blf-remove:ID\n";

int usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "xsi-probe: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

string_const_ref view(const std::string& text) { return string_const_ref(text.data(), static_cast<i32>(text.size())); }

// One result line: compact JSON with --json, else the event's name and
// "key=value" pairs.
void printLine(const json::dict& line, bool asJson) {
  if (asJson) {
    std::printf("%s\n", json::format(line).c_str());
    return;
  }
  std::string text;
  for (const json::member& entry : line) {
    const string* plain = entry.value.string_or_null();
    const string value = plain != nullptr ? *plain : json::format(entry.value);
    if (entry.key.ref() == "event") {
      text.insert(0, value.c_str());
    } else {
      text += " " + std::string(entry.key.c_str()) + "=" + value.c_str();
    }
  }
  std::printf("%s\n", text.c_str());
}

const char* stateName(UserServices::State state) {
  static const char* const names[] = {"initial", "refreshing", "ready", "failed"};
  return state <= UserServices::Failed ? names[state] : "unknown";
}

const char* statusName(u8 status) {
  static const char* const names[] = {"unread", "active", "inactive", "failed", "refused"};
  return status <= OnOffServicesManager::Refused ? names[status] : "unknown";
}

// A run of the chosen command over one account's XSI objects.
class Probe {
 public:
  Probe(AccountServices& account, bool asJson, u32 timeoutMs)
      : m_account(account), m_json(asJson), m_timeoutMs(timeoutMs) {}

  bool wait(const callback<bool()>& done) {
    if (message_loop::run_until(done, m_timeoutMs)) return true;
    std::fprintf(stderr, "xsi-probe: no answer within %u s\n", m_timeoutMs / 1000);
    return false;
  }

  int services() {
    UserServices& list = m_account.userServices();
    if (!readServices()) return 1;
    json::dict line;
    line["event"].set_string("services");
    line["state"].set_string(stateName(list.state()));
    json::object& listed = line["services"];
    listed.set_type(json::kind::array);
    for (const auto& service : list.services()) {
      json::object entry;
      entry["name"].set_string(service.name.ref());
      entry["uri"].set_string(service.uri.ref());
      listed.as_array().push_back(std::move(entry));
    }
    json::object& known = line["known"];
    known.set_type(json::kind::array);
    for (const auto value : list.knownServices()) {
      json::object number;
      number.as_int64() = static_cast<i64>(value);
      known.as_array().push_back(std::move(number));
    }
    printLine(line, m_json);
    return list.state() == UserServices::Ready ? 0 : 1;
  }

  int onoff() {
    OnOffServicesManager& manager = m_account.onOffServices();
    manager.refresh();
    if (!wait([&manager] { return manager.state() == OnOffServicesManager::Ready; })) return 1;
    printServices(manager.settings());
    return 0;
  }

  int set(const std::string& argument) {
    // SERVICE=1|2[,FIELD=VALUE...]
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const std::string rest = equals == std::string::npos ? "" : argument.substr(equals + 1);
    const std::string status = rest.substr(0, rest.find(','));
    i32 row = -1;
    for (i32 i = 0; i < OnOffServicesManager::kServiceCount; ++i) {
      if (name == OnOffServicesManager::entry(i).path + 1) row = i;
    }
    if (row < 0 || (status != "1" && status != "2")) return usage(("cannot set " + argument).c_str());
    const OnOffServicesManager::ServiceEntry& service = OnOffServicesManager::entry(row);
    xml::tree fields{stable_string(service.element)};
    for (size_t at = rest.find(','); at != std::string::npos;) {
      const size_t next = rest.find(',', at + 1);
      const std::string pair = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      const size_t sign = pair.find('=');
      if (sign == std::string::npos || service.codec == nullptr) return usage(("cannot set " + pair).c_str());
      fields.children.emplace_back(stable_string(view(pair.substr(0, sign))), stable_string(view(pair.substr(sign + 1))));
      at = next;
    }

    if (!readServices() || m_account.userServices().state() != UserServices::Ready) return 1;
    OnOffServicesManager& manager = m_account.onOffServices();
    manager.setServiceFilter(m_account.userServices().knownServices());
    manager.refresh();
    if (!wait([&manager] { return manager.state() == OnOffServicesManager::Ready; })) return 1;
    OnOffServicesManager::ServiceSettings wanted = manager.settings();
    wanted.status[row] = status == "1" ? OnOffServicesManager::Active : OnOffServicesManager::Inactive;
    if (service.codec != nullptr) service.codec->read(fields, wanted);
    manager.setServiceSettings(wanted);
    if (!wait([&manager] { return manager.state() == OnOffServicesManager::Ready; })) return 1;
    printServices(manager.settings());
    if (m_lastPutStatus.empty()) {
      std::fprintf(stderr, "xsi-probe: %s was not written (not one of the user's services, or unchanged)\n",
                   name.c_str());
      return 1;
    }
    return m_lastPutStatus[0] == '2' ? 0 : 1;
  }

  int anywhere() {
    Anywhere& service = m_account.anywhere();
    bool answered = false;
    auto_ptr<Anywhere::ServiceSettings> settings;
    handle2 request = service.getServiceSettings([&](auto_ptr<Anywhere::ServiceSettings> read) {
      answered = true;
      settings = std::move(read);
    });
    if (!wait([&answered] { return answered; })) return 1;
    if (!settings) {
      std::fprintf(stderr, "xsi-probe: the BroadWorks Anywhere settings could not be read\n");
      return 1;
    }
    json::dict line;
    line["event"].set_string("anywhere");
    line["alertAllLocationsForClickToDialCalls"].as_bool() = settings->alertAllLocationsForClickToDialCalls;
    line["alertAllLocationsForGroupPagingCalls"].as_bool() = settings->alertAllLocationsForGroupPagingCalls;
    json::object& locations = line["locations"];
    locations.set_type(json::kind::array);
    for (const auto& location : settings->locations) {
      json::object entry;
      entry["locationUri"].set_string(location.locationUri.ref());
      entry["phoneNumber"].set_string(location.phoneNumber.ref());
      entry["description"].set_string(location.description.ref());
      entry["active"].as_bool() = location.active;
      locations.as_array().push_back(std::move(entry));
    }
    printLine(line, m_json);

    int result = 0;
    for (const auto& location : settings->locations) {
      answered = false;
      auto_ptr<Anywhere::LocationSettings> read;
      handle2 each = service.getLocationSettings(
          array_const_ref<char>(location.locationUri.data(), location.locationUri.size()),
          [&](auto_ptr<Anywhere::LocationSettings> got) {
            answered = true;
            read = std::move(got);
          });
      if (!wait([&answered] { return answered; })) return 1;
      json::dict detail;
      detail["event"].set_string("location");
      detail["locationUri"].set_string(location.locationUri.ref());
      if (!read) {
        detail["error"].set_string("unreadable");
        result = 1;
      } else {
        detail["phoneNumber"].set_string(read->phoneNumber.ref());
        detail["description"].set_string(read->description.ref());
        detail["outboundAlternateNumber"].set_string(read->outboundAlternateNumber.ref());
        detail["active"].as_bool() = read->active;
        detail["broadworksCallControl"].as_bool() = read->broadworksCallControl;
        detail["useDiversionInhibitor"].as_bool() = read->useDiversionInhibitor;
        detail["answerConfirmationRequired"].as_bool() = read->answerConfirmationRequired;
        detail["criteriaName"].set_string(read->criteriaName.ref());
        detail["criteriaActive"].as_bool() = read->criteriaActive;
      }
      printLine(detail, m_json);
    }
    return result;
  }

  int blf(const std::string& edit) {
    using Broadsoft::Xsi::Blf;
    Blf& list = m_account.blf();
    list.start();
    if (!wait([&list] { return list.state() != Blf::loading; })) return 1;
    if (list.state() != Blf::ready) {
      printBlf();
      std::fprintf(stderr, "xsi-probe: the busy-lamp list could not be read\n");
      return 1;
    }
    if (!edit.empty()) {
      const bool add = edit.rfind("blf-add:", 0) == 0;
      orv::array<string> ids;
      ids.push_back(string(view(edit.substr(edit.find(':') + 1))));
      const u32 puts = m_puts;
      if (add) {
        list.addUsers(ids.ref());
      } else {
        list.removeUsers(ids.ref());
      }
      if (!wait([this, puts] { return m_puts > puts; })) return 1;
      // The list as the server has it after the store.
      const u32 gets = m_listReads;
      list.fetchList();
      if (!wait([this, gets, &list] { return m_listReads > gets || list.state() == Blf::failed; })) return 1;
    }
    printBlf();
    return list.state() == Blf::ready && (edit.empty() || m_lastPutStatus.rfind('2', 0) == 0) ? 0 : 1;
  }

  // Every ended exchange: one line; a PUT's status is kept for set.
  void exchanged(const Broadsoft::Xsi::Hidden::Action& action) {
    const string& status = action.response.statusCode;
    if (action.request.method.ref() == "PUT") {
      m_lastPutStatus = status.c_str();
      ++m_puts;
    }
    const std::string path = action.request.path.c_str();
    const std::string list = "/services/BusyLampField";
    if (action.request.method.ref() == "GET" && path.size() >= list.size() &&
        path.compare(path.size() - list.size(), list.size(), list) == 0) {
      ++m_listReads;
    }
    if (m_json) {
      json::dict line;
      line["event"].set_string("request");
      line["method"].set_string(action.request.method.ref());
      line["path"].set_string(action.request.path.ref());
      line["status"].set_string(status.ref());
      printLine(line, true);
    } else {
      std::printf("%s %s -> %s\n", action.request.method.c_str(), action.request.path.c_str(),
                  status.empty() ? "(no answer)" : status.c_str());
    }
    if (!action.succeeded()) m_failedAction = true;
  }
  bool failedAction() const { return m_failedAction; }

 private:
  bool readServices() {
    UserServices& list = m_account.userServices();
    list.refresh();
    return wait([&list] { return list.state() != UserServices::Refreshing; });
  }

  void printServices(const OnOffServicesManager::ServiceSettings& settings) {
    for (i32 row = 0; row < OnOffServicesManager::kServiceCount; ++row) {
      const auto& service = OnOffServicesManager::entry(row);
      json::dict line;
      line["event"].set_string("onoff");
      line["service"].set_string(service.path + 1);
      line["status"].set_string(statusName(settings.status[row]));
      json::object& fields = line["fields"];
      fields.set_type(json::kind::object);
      // The fields as the service's document writes them.
      const xml::tree document = OnOffServicesManager::serviceDocument(row, settings);
      for (const xml::tree* field : document.children) {
        if (field->name.ref() != "active") fields[field->name.ref()].set_string(field->data.ref());
      }
      printLine(line, m_json);
    }
  }

  void printBlf() {
    using Broadsoft::Xsi::Blf;
    Blf& list = m_account.blf();
    static const char* const states[] = {"idle", "loading", "ready", "failed"};
    json::dict line;
    line["event"].set_string("blf");
    line["state"].set_string(list.state() <= Blf::failed ? states[list.state()] : "unknown");
    line["listUri"].set_string(list.listUri().ref());
    const auto users = [](json::object& out, const orv::array<Blf::User>& from) {
      out.set_type(json::kind::array);
      for (const Blf::User& user : from) {
        json::object entry;
        entry["userId"].set_string(user.userId.ref());
        json::object& details = entry["details"];
        details.set_type(json::kind::object);
        for (orv::i32 i = 0; i < user.details.size(); ++i) {
          details[user.details.pair(i).key.ref()].set_string(user.details.pair(i).value.ref());
        }
        out.as_array().push_back(std::move(entry));
      }
    };
    users(line["monitored"], list.monitoredUsers());
    users(line["available"], list.availableUsers());
    printLine(line, m_json);
  }

  AccountServices& m_account;
  bool m_json;
  u32 m_timeoutMs;
  bool m_failedAction = false;
  std::string m_lastPutStatus;
  u32 m_puts = 0;
  u32 m_listReads = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string url, user, password, ca, userAgent, command;
  long timeoutSeconds = 30;
  bool asJson = false;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--url" && hasValue) {
      url = argv[++i];
    } else if (arg == "--user" && hasValue) {
      user = argv[++i];
    } else if (arg == "--password" && hasValue) {
      password = argv[++i];
    } else if (arg == "--ca" && hasValue) {
      ca = argv[++i];
    } else if (arg == "--user-agent" && hasValue) {
      userAgent = argv[++i];
    } else if (arg == "--timeout" && hasValue) {
      char* end = nullptr;
      timeoutSeconds = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || timeoutSeconds <= 0 || timeoutSeconds > 3600) {
        return usage("--timeout takes 1 to 3600 seconds");
      }
    } else if (arg == "--cmd" && hasValue) {
      command = argv[++i];
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return usage(("unknown or incomplete argument " + arg).c_str());
    }
  }
  if (url.empty() || user.empty() || command.empty()) return usage("--url, --user and --cmd are required");
  if (command != "services" && command != "onoff" && command != "anywhere" && command != "blf" &&
      command.rfind("set:", 0) != 0 && command.rfind("blf-add:", 0) != 0 && command.rfind("blf-remove:", 0) != 0) {
    return usage(("unknown command " + command).c_str());
  }

  message_loop loop;
  auto_ptr<tools::stderr_incident_printer> log;
  if (verbose) log = make_auto<tools::stderr_incident_printer>("xsi-probe");
  network::platform::communicator2::settings settings;
  if (!ca.empty()) settings.trust_bundle_path = view(ca);
  network::platform::communicator2 comm(std::move(settings));

  Broadsoft::Xsi::Settings xsi;
  xsi.url = view(url);
  xsi.userName = view(user);
  xsi.password = view(password);
  xsi.userAgent = view(userAgent);
  AccountServices account(comm, xsi, "");
  Probe probe(account, asJson, static_cast<u32>(timeoutSeconds) * 1000);
  account.shared()->setExchangeObserver([&probe](const Broadsoft::Xsi::Hidden::Action& action) {
    probe.exchanged(action);
  });

  if (command == "services") {
    const int result = probe.services();
    return result != 0 || probe.failedAction() ? 1 : 0;
  }
  if (command == "onoff") return probe.onoff();
  if (command == "anywhere") return probe.anywhere();
  if (command == "blf") return probe.blf("");
  if (command.rfind("blf-", 0) == 0) return probe.blf(command);
  return probe.set(command.substr(4));
}

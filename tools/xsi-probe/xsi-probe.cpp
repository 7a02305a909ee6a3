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
//   services   reads the user's services and the known ones among them.
// Output: one line per XSI request (method, path, status) and one for the
// result; with --json each is a JSON object:
//   {"event":"request","method":"GET","path":"/com...","status":"200"}
//   {"event":"services","state":"ready","services":[{"name":...,"uri":...}],
//    "known":[39,...]}
// --verbose prints the Debug incidents (requests and responses, credentials
// masked) to standard error.
// Exit status: 0 when the command succeeded, 1 when an action or the final
// state failed (or the time ran out), 2 on a usage or set-up error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Broadsoft_Xsi_AccountServices.h"
#include "orv_json_text.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "tool_incident_printer.h"

namespace {

using namespace orv;

const char kUsage[] =
    "usage: xsi-probe --url URL --user U --password P [--ca PEM] [--user-agent T]\n"
    "                 [--timeout S] [--json] [--verbose] --cmd services\n";

int usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "xsi-probe: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

std::string quoted(string_const_ref text) {
  string out("\"");
  json::append_escaped(out, text);
  out.append("\"");
  return std::string(out.c_str(), static_cast<size_t>(out.size()));
}

string_const_ref view(const std::string& text) { return string_const_ref(text.data(), static_cast<i32>(text.size())); }

const char* stateName(Broadsoft::Xsi::UserServices::State state) {
  switch (state) {
    case Broadsoft::Xsi::UserServices::Initial:
      return "initial";
    case Broadsoft::Xsi::UserServices::Refreshing:
      return "refreshing";
    case Broadsoft::Xsi::UserServices::Ready:
      return "ready";
    case Broadsoft::Xsi::UserServices::Failed:
      return "failed";
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, user, password, ca, userAgent, command;
  long timeoutSeconds = 30;
  bool json = false;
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
      json = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return usage(("unknown or incomplete argument " + arg).c_str());
    }
  }
  if (url.empty() || user.empty() || command.empty()) return usage("--url, --user and --cmd are required");
  if (command != "services") return usage(("unknown command " + command).c_str());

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
  Broadsoft::Xsi::AccountServices services(comm, xsi, "");

  bool failedAction = false;
  services.shared()->setExchangeObserver([&](const Broadsoft::Xsi::Hidden::Action& action) {
    if (!action.succeeded()) failedAction = true;
    const string& status = action.response.statusCode;
    if (json) {
      std::printf("{\"event\":\"request\",\"method\":%s,\"path\":%s,\"status\":%s}\n",
                  quoted(action.request.method.ref()).c_str(), quoted(action.request.path.ref()).c_str(),
                  quoted(status.ref()).c_str());
    } else {
      std::printf("%s %s -> %s\n", action.request.method.c_str(), action.request.path.c_str(),
                  status.empty() ? "(no answer)" : status.c_str());
    }
  });

  Broadsoft::Xsi::UserServices& list = services.userServices();
  list.refresh();
  const auto answered = [&list] { return list.state() != Broadsoft::Xsi::UserServices::Refreshing; };
  if (!message_loop::run_until(answered, static_cast<u32>(timeoutSeconds) * 1000)) {
    std::fprintf(stderr, "xsi-probe: no answer from %s within %ld s\n", url.c_str(), timeoutSeconds);
    return 1;
  }

  const auto known = list.knownServices();
  if (json) {
    std::string line = "{\"event\":\"services\",\"state\":\"";
    line += stateName(list.state());
    line += "\",\"services\":[";
    bool first = true;
    for (const auto& service : list.services()) {
      if (!first) line += ",";
      first = false;
      line += "{\"name\":" + quoted(service.name.ref()) + ",\"uri\":" + quoted(service.uri.ref()) + "}";
    }
    line += "],\"known\":[";
    first = true;
    for (const auto value : known) {
      if (!first) line += ",";
      first = false;
      line += std::to_string(static_cast<u32>(value));
    }
    line += "]}";
    std::printf("%s\n", line.c_str());
  } else {
    std::printf("state %s\n", stateName(list.state()));
    for (const auto& service : list.services()) {
      Broadsoft::Xsi::KnownUserService value = Broadsoft::Xsi::KnownUserService::Unspecified;
      const bool isKnown = Broadsoft::Xsi::parseKnownUserService(service.uri.ref(), value);
      std::printf("%s\t%s\t%s\n", service.name.c_str(), service.uri.c_str(),
                  isKnown ? std::to_string(static_cast<u32>(value)).c_str() : "-");
    }
  }
  if (list.state() != Broadsoft::Xsi::UserServices::Ready) {
    std::fprintf(stderr, "xsi-probe: the services request failed\n");
    return 1;
  }
  return failedAction ? 1 : 0;
}

// httpget: fetches URLs with the foundation's HTTP client.
//
//   httpget [-X METHOD] [-H 'Name: value']... [--data @FILE|TEXT]
//           [--user USER:PASSWORD] [--digest] [--allow-basic-over-http]
//           [--max-redirects N] [--cookies] [--cafile FILE] [-o FILE]
//           [--verbose] URL...
//
// The URLs are fetched in order on one client (so one kept connection per
// server). For each, the status line and the response headers go to
// standard error; the body goes to standard output, or to FILE with -o
// (every body appended, in order). --data sends a body (the file's bytes
// with "@"); --cookies keeps cookies between the URLs; --cafile trusts the
// certificates of FILE (PEM) in place of the system bundle; --user and
// --max-redirects set the client's credentials and redirect limit. The
// credentials answer Digest, and Basic over https; --digest answers Digest
// only; --allow-basic-over-http also sends Basic (the password in the
// clear) over plain http.
// --verbose prints the client's Debug incidents to standard error.
// Exit status: 0 when every request completed (whatever the status code),
// 1 when one failed (its errors go to standard error), 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orv_http_client.h"
#include "orv_message_loop.h"
#include "orv_net_platform_communicator2.h"
#include "tool_incident_printer.h"

namespace {

using namespace orv;
using namespace orv::network;

// Writes a body to a stdio stream.
class file_sink final : public serializer {
 public:
  explicit file_sink(std::FILE* out) : out_(out) {}
  orv::seekable* seekable() override { return nullptr; }
  u64 write(array_const_ref<u8> bytes) override {
    return std::fwrite(bytes.data(), 1, static_cast<size_t>(bytes.size()), out_);
  }

 private:
  std::FILE* out_;
};

int usage() {
  std::fprintf(stderr,
               "usage: httpget [-X METHOD] [-H 'Name: value']... [--data @FILE|TEXT] [--user USER:PASSWORD]\n"
               "               [--digest] [--allow-basic-over-http] [--max-redirects N] [--cookies]\n"
               "               [--cafile FILE] [-o FILE] [--verbose] URL...\n");
  return 2;
}

bool read_whole_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string method = "GET";
  http::header_list headers;
  std::string data;
  bool has_data = false;
  std::string user_password;
  long max_redirects = 0;
  bool digest_only = false;
  bool basic_over_http = false;
  bool keep_cookies = false;
  std::string cafile;
  std::string output_path;
  bool verbose = false;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-X" && has_value) {
      method = argv[++i];
    } else if (arg == "-H" && has_value) {
      const std::string line = argv[++i];
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return usage();
      size_t value_at = colon + 1;
      while (value_at < line.size() && line[value_at] == ' ') ++value_at;
      http::header added;
      added.name = string_const_ref(line.data(), static_cast<i32>(colon));
      added.value = string_const_ref(line.data() + value_at, static_cast<i32>(line.size() - value_at));
      headers.push_back(std::move(added));
    } else if (arg == "--data" && has_value) {
      const std::string value = argv[++i];
      if (!value.empty() && value[0] == '@') {
        if (!read_whole_file(value.c_str() + 1, data)) {
          std::fprintf(stderr, "httpget: cannot read %s\n", value.c_str() + 1);
          return 2;
        }
      } else {
        data = value;
      }
      has_data = true;
      if (method == "GET") method = "POST";
    } else if (arg == "--user" && has_value) {
      user_password = argv[++i];
    } else if (arg == "--digest") {
      digest_only = true;
    } else if (arg == "--allow-basic-over-http") {
      basic_over_http = true;
    } else if (arg == "--max-redirects" && has_value) {
      max_redirects = std::strtol(argv[++i], nullptr, 10);
      if (max_redirects < 0) return usage();
    } else if (arg == "--cookies") {
      keep_cookies = true;
    } else if (arg == "--cafile" && has_value) {
      cafile = argv[++i];
    } else if (arg == "-o" && has_value) {
      output_path = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      urls.push_back(arg);
    }
  }
  if (urls.empty()) return usage();

  std::FILE* out = stdout;
  if (!output_path.empty()) {
    out = std::fopen(output_path.c_str(), "wb");
    if (out == nullptr) {
      std::fprintf(stderr, "httpget: cannot write %s\n", output_path.c_str());
      return 2;
    }
  }

  message_loop loop;
  auto_ptr<tools::stderr_incident_printer> log;
  if (verbose) log = make_auto<tools::stderr_incident_printer>("httpget");
  platform::communicator2::settings settings;
  if (!cafile.empty()) settings.trust_bundle_path = string_const_ref(cafile.data(), static_cast<i32>(cafile.size()));
  platform::communicator2 comm(std::move(settings));

  http::client_options options = http::client_options::with_request_defaults();
  options.max_redirects = static_cast<u32>(max_redirects);
  if (digest_only) options.credentials.auth_schemes = http::client_credentials::digest;
  if (basic_over_http) options.credentials.auth_schemes |= http::client_credentials::basic_over_http;
  if (!user_password.empty()) {
    const size_t colon = user_password.find(':');
    const std::string user = user_password.substr(0, colon);
    const std::string password = colon == std::string::npos ? "" : user_password.substr(colon + 1);
    options.credentials.user = string_const_ref(user.data(), static_cast<i32>(user.size()));
    options.credentials.password = string_const_ref(password.data(), static_cast<i32>(password.size()));
  }
  http::cookies jar;
  auto_ptr<http::client> web = keep_cookies ? make_auto<http::client>(comm, jar, options, "httpget")
                                            : make_auto<http::client>(comm, options, "httpget");

  int status = 0;
  for (const std::string& url : urls) {
    http::request_body body;
    if (has_data) body.bytes.append(reinterpret_cast<const u8*>(data.data()), static_cast<i32>(data.size()));
    http::response_body response;
    response.sink = make_auto<file_sink>(out);
    bool finished = false;
    const bool started = web->request(string_const_ref(method.data(), static_cast<i32>(method.size())),
                                      string_const_ref(url.data(), static_cast<i32>(url.size())),
                                      http::header_list(headers), std::move(body), std::move(response),
                                      [&finished](http::client&) { finished = true; });
    // The client's own time-out (30 s without progress) bounds the wait.
    while (started && !finished) message_loop::wait_and_dispatch_one(1000);
    if (web->state() != http::client::done) {
      error_stack errors;
      web->add_errors(errors);
      string text;
      std::fprintf(stderr, "httpget: %s failed\n%s\n", url.c_str(), errors.format(text).c_str());
      status = 1;
      web->reset(options);
      continue;
    }
    const http::message& head = web->exchange().response();
    std::fprintf(stderr, "%s %s %s\n", head.version().c_str(), head.status_code().c_str(), head.reason().c_str());
    string lines;
    http::write_headers(head.headers, lines, "\n");
    std::fprintf(stderr, "%s\n", lines.c_str());
    // A body that did not go to the sink (not a 200) was collected.
    const array<u8>& collected = web->body();
    if (!collected.empty()) std::fwrite(collected.data(), 1, static_cast<size_t>(collected.size()), out);
  }
  std::fflush(out);
  if (out != stdout) std::fclose(out);
  return status;
}

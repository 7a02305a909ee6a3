// sipmsg: reads SIP messages from files with the message reader and prints,
// per message, "ok" (with the flaws found) or "ill-formed" (with the reason),
// then the message printed again by the printer, or its tree with --tree.
//
//   sipmsg [--stream] [--chunk N|random] [--tree] FILE...
//
// Each file is one datagram, or with --stream the bytes of a stream, fed in
// one piece, in pieces of N bytes, or in pieces of random size (1 to 64).
// Exit status: 0 when every message read well, 1 when one was ill-formed,
// incomplete or could not be printed, 2 for bad arguments or unreadable files.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "orv_exception.h"
#include "orv_sip_printer.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"
#include "orv_xml_tree.h"

namespace {

using namespace orv;
using namespace orv::network::sip;
using namespace orv::network::sip::layer::message;

struct options {
  bool stream = false;
  bool tree = false;
  int chunk = 0;  // 0: one piece; -1: random
  std::vector<std::string> files;
};

int usage() {
  std::fputs("usage: sipmsg [--stream] [--chunk N|random] [--tree] FILE...\n", stderr);
  return 2;
}

void write(string_const_ref text) {
  std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stdout);
}

// Prints one message; false when it was ill-formed or could not be printed.
bool report(const raw_message& message, const reader& from, const options& opts) {
  if (!message.tree) {
    std::puts("ill-formed");
    string errors;
    from.errors().format(errors);
    write(errors);
    std::puts("");
    return false;
  }
  std::puts("ok");
  string flaws;
  message.flaws.append_texts(flaws);
  write(flaws);
  string text;
  if (opts.tree) {
    append_readable_tree(text, *message.tree);
    write(text);
    std::puts("");
    return true;
  }
  try {
    print_message(text, *message.tree, print_options{});
  } catch (const general_exception& e) {
    const string why(e.message());
    std::printf("unprintable: %s\n", why.c_str());
    return false;
  }
  write(text);
  std::puts("");
  return true;
}

bool read_file(const std::string& path, const options& opts, std::mt19937& random) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "sipmsg: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  reader in(opts.stream ? framing::stream : framing::datagram);
  received_queue out;
  bool good = true;
  auto drain = [&] {
    while (auto_ptr<raw_message> message = out.pop()) good = report(*message, in, opts) && good;
  };
  std::size_t at = 0;
  do {
    std::size_t piece = bytes.size() - at;
    if (opts.stream && opts.chunk > 0) piece = std::min<std::size_t>(piece, static_cast<std::size_t>(opts.chunk));
    if (opts.stream && opts.chunk < 0) piece = std::min<std::size_t>(piece, random() % 64 + 1);
    const bool fed = in.feed(out, string_const_ref(bytes.data() + at, static_cast<i32>(piece)));
    at += piece;
    drain();
    if (!fed) break;
  } while (at < bytes.size());
  if (in.is_inside_message()) {
    std::puts("incomplete");
    good = false;
  }
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stream") {
      opts.stream = true;
    } else if (arg == "--tree") {
      opts.tree = true;
    } else if (arg == "--chunk" && i + 1 < argc) {
      const std::string value = argv[++i];
      opts.chunk = value == "random" ? -1 : std::atoi(value.c_str());
      if (opts.chunk == 0) return usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      opts.files.push_back(arg);
    }
  }
  if (opts.files.empty()) return usage();
  std::mt19937 random(4475);
  bool good = true;
  for (const std::string& file : opts.files) good = read_file(file, opts, random) && good;
  return good ? 0 : 1;
}

// x509tool: reads the certificates of a file (DER, one or more certificates
// back to back, or PEM, its "CERTIFICATE" blocks) with the certificate
// reader and, per certificate:
//
//   x509tool parse FILE      "ok N: ..." with a one-line summary, or
//                            "refused N: <reason>"
//   x509tool describe FILE   the XML description
//   x509tool write FILE      the DER written back (byte-identical for DER
//                            input), to standard output
//
// Exit status: 0 when every certificate was read, 1 when one was refused or
// the file held none (write then writes nothing), 2 for bad arguments or an
// unreadable file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orv_asn1.h"
#include "orv_base64.h"
#include "orv_format.h"
#include "orv_pem.h"
#include "orv_time_text.h"
#include "orv_x509_certificate.h"
#include "orv_x509_description.h"
#include "orv_xml_writer.h"

namespace {

using namespace orv;
namespace x509 = orv::public_key_cryptography::x509;
namespace pem = orv::public_key_cryptography::pem;

int usage() {
  std::fputs("usage: x509tool parse|describe|write FILE\n", stderr);
  return 2;
}

void print(string_const_ref text) {
  std::fwrite(text.data(), 1, static_cast<std::size_t>(text.size()), stdout);
}

// The DER of every certificate in the file: the CERTIFICATE blocks of a PEM
// text, else the elements of a DER file, one after another (an element that
// cannot be framed is handed on whole, for the reader to refuse).
std::vector<std::vector<u8>> certificates_in(const std::string& content) {
  std::vector<std::vector<u8>> out;
  const string_const_ref text(content.data(), static_cast<i32>(content.size()));
  if (text.find_ignore_case("-----BEGIN ") != text.size()) {
    const pem::binary_data items = pem::decode(text);
    for (const pem::item& item : items.items) {
      if (item.label.ref().find_ignore_case("CERTIFICATE") != 0 || item.label.size() != 11) continue;
      out.emplace_back(item.data.begin(), item.data.end());
    }
    return out;
  }
  asn1::input in(reinterpret_cast<const u8*>(content.data()), static_cast<i32>(content.size()));
  while (!in.empty()) {
    asn1::tag found;
    asn1::input contents;
    asn1::input rest;
    if (!asn1::read_element(found, in, contents, &rest)) rest = asn1::input();
    const i32 length = in.size() - rest.size();
    out.emplace_back(in.data(), in.data() + length);
    in = rest;
  }
  return out;
}

std::string summary(const x509::certificate& cert) {
  const x509::tbs_certificate& tbs = cert.tbs_certificate;
  string line;
  string oid;
  line.append_format("version %{}, serial ", tbs.version + 1);
  hex::encode_append(line, tbs.serial_number.ref(), hex::upper);
  line.append(", not before ");
  line.append(time::format_iso8601(tbs.validity.not_before, time::iso8601_second).ref());
  line.append(", not after ");
  line.append(time::format_iso8601(tbs.validity.not_after, time::iso8601_second).ref());
  line.append(", key ");
  asn1::oid_to_text(tbs.subject_public_key_info.algorithm.algorithm.ref(), line);
  line.append(", signature ");
  asn1::oid_to_text(cert.signature_algorithm.algorithm.ref(), line);
  i32 count = tbs.extensions.other.size();
  x509::for_each_member(tbs.extensions, [&](const auto& member, x509::extension_kind) { count += member.has_value(); });
  line.append_format(", %{} extensions", count);
  return std::string(line.data(), static_cast<std::size_t>(line.size()));
}

}  // namespace

// x509tool_verify.cpp: "verify CHAIN.pem ..." (its own usage).
int x509tool_verify(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "verify") return x509tool_verify(argc - 2, argv + 2);
  if (argc != 3) return usage();
  const std::string command = argv[1];
  if (command != "parse" && command != "describe" && command != "write") return usage();
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "x509tool: cannot read %s\n", argv[2]);
    return 2;
  }
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<std::vector<u8>> found = certificates_in(content);
  if (found.empty()) {
    std::fputs("no certificate\n", stdout);
    return 1;
  }

  bool all_read = true;
  array<u8> written;
  for (std::size_t i = 0; i < found.size(); ++i) {
    x509::certificate cert;
    string_const_ref reason;
    const asn1::input der(found[i].data(), static_cast<i32>(found[i].size()));
    if (!cert.parse_element(der, &reason)) {
      all_read = false;
      if (command != "write") {
        std::printf("refused %zu: %.*s\n", i + 1, static_cast<int>(reason.size()), reason.data());
      } else {
        std::fprintf(stderr, "refused %zu: %.*s\n", i + 1, static_cast<int>(reason.size()), reason.data());
      }
      continue;
    }
    if (command == "parse") {
      std::printf("ok %zu: %s\n", i + 1, summary(cert).c_str());
    } else if (command == "describe") {
      xml::tree root(stable_string("Certificate"));
      cert.describe(root);
      print(xml::to_pretty_string(root, 1, 0).ref());
    } else {
      cert.write(written);
    }
  }
  if (command == "write" && all_read) {
    std::fwrite(written.data(), 1, static_cast<std::size_t>(written.size()), stdout);
  }
  return all_read ? 0 : 1;
}

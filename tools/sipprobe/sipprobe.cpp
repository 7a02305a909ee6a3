// sipprobe: SIP requests over the product's transport (transport2) and
// transaction layer, one JSON line per finished transaction, received
// request and channel-address report.
//
//   sipprobe --to URI|HOST[:PORT] [--transport udp|tcp|tls|auto]
//            [--method OPTIONS|REGISTER|MESSAGE|INVITE] [--count N]
//            [--concurrency K] [--local IP:PORT] [--dns IP:PORT] [--ca PEM]
//            [--stun HOST:PORT] [--keepalive-ms N] [--serve] [--stay SEC]
//            [--json]
//
// An INVITE transaction is INVITE, its 200, our ACK and a BYE; both final
// codes are printed. --serve answers requests: INVITE gets 180 and 200 with
// a small SDP (the layer sends 100 itself), others 200. Exit status 0 when
// every transaction ended with a 2xx, 1 otherwise, 2 on a usage error.
// --stun HOST:PORT: the UDP channel learns its mapped address from that STUN
// server (and the SIP server) before the first request leaves; the
// channel lines show it as "mapped". HOST is an IP address or localhost.
// --dns IP:PORT: host names (in --to and --stun) are resolved by that name
// server (RFC 3263: NAPTR with --transport auto, then SRV, A and AAAA);
// without it, by the name servers of /etc/resolv.conf.
// --transport tcp|tls opens a TCP or TLS channel; TLS trusts the PEM
// certificates of --ca (else the system's) and checks the server against
// the SIP domain of --to (an IP literal: its address).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orv_message_loop.h"
#include "orv_net_dns_client.h"
#include "orv_net_low_latency_communicator.h"
#include "orv_net_platform_communicator2.h"
#include "orv_pem.h"
#include "orv_net_sip_layer_transaction.h"
#include "orv_net_sip_layer_transport.h"
#include "orv_net_system_resolver.h"
#include "orv_random_uniform.h"
#include "orv_sip_derived_messages.h"
#include "orv_sip_error.h"
#include "orv_sip_reader.h"
#include "orv_sip_tree.h"

using namespace orv;
using namespace orv::network;
using namespace orv::network::sip;

namespace {

// Parses the command line, wires a resolver, a transport and a transaction layer together, and
// drives them from one message loop. The probe builds requests as text, turns them into trees and
// hands them to the transaction layer, whose callbacks print JSON lines and start further requests
// until the wanted number has finished. Requests that arrive from outside take another path
// through the same object, which answers them when serving is on. Progress is made while main runs
// the message loop, so the callbacks and their counters need no locking of their own.
struct options {
  std::string to;
  std::string transport = "udp";
  std::string method = "OPTIONS";
  long count = 1;
  long concurrency = 1;
  std::string local;
  std::string ca;
  std::string stun;
  std::string dns;
  long keepalive_ms = 0;
  bool serve = false;
  long stay = 0;
};

// Returns the exit status for bad arguments, so main can write "return usage();" at each check.
int usage() {
  std::fputs("usage: sipprobe --to URI|HOST[:PORT] [--transport udp|tcp|tls|auto] "
             "[--method OPTIONS|REGISTER|MESSAGE|INVITE] [--count N] [--concurrency K] [--local IP:PORT] "
             "[--dns IP:PORT] [--ca PEM] [--stun HOST:PORT] [--keepalive-ms N] [--serve] [--stay SEC] [--json]\n",
             stderr);
  return 2;
}

std::string text_of(string_const_ref text) { return std::string(text.data(), static_cast<size_t>(text.size())); }

std::string json_escape(const std::string& in) {
  std::string out;
  for (char c : in) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

// Letters and digits from the secure generator: tags and Call-IDs that an
// off-path host cannot guess (RFC 3261 section 19.3).
std::string secure_token(int length) {
  // The string is created at its final length because the generator writes straight into its
  // storage; the zeros are just filler that gets overwritten.
  std::string out(static_cast<size_t>(length), '0');
  random::fill_secure_from_alphabet(array_ref<char>(out.data(), length),
                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  return out;
}

// Returns an empty pointer when the reader delivers no message, or when the delivered message has
// no tree. The reader and the queue are static and shared by successive calls, so this must not
// run on two threads at once.
auto_ptr<xml::tree> parse_message(const std::string& text) {
  // One reader for the whole run: making one per request costs more than
  // the transaction.
  static layer::message::reader reader(layer::message::framing::datagram);
  static layer::message::received_queue queue;
  // Clears what an earlier text may have left in the reader, so that each call starts at a message
  // boundary.
  reader.reset();
  (void)reader.feed(queue, string_const_ref(text.data(), static_cast<i32>(text.size())));
  // The feed result is ignored because the outcome shows here: without a message in the queue, raw
  // is empty and so is the return value.
  auto_ptr<layer::message::raw_message> raw = queue.pop();
  return raw ? std::move(raw->tree) : auto_ptr<xml::tree>();
}

void set_attribute(xml::tree& node, string_const_ref key, const std::string& value) {
  stable_string held{string_const_ref(value.data(), static_cast<i32>(value.size()))};
  node.attributes.set(key, held);
}

// Removes the attribute so the channel fills it in.
void drop_attribute(xml::tree& node, string_const_ref key) {
  // An index equal to size() means the key is absent, in which case nothing is erased.
  const i32 at = node.attributes.find_index(key);
  if (at < node.attributes.size()) node.attributes.erase(at);
}

class probe {
 public:
  // Options, layer and carrier are held by reference and must outlive the probe; host and port are
  // copied. The host is expected without brackets, as split_target leaves it.
  probe(const options& o, layer::transaction& layer, layer::transport2& carrier, const std::string& host,
        const std::string& port)
      : options_(o), layer_(layer), carrier_(carrier), host_(host), port_(port) {}

  // Fills the free slots. With a count of 5 and a concurrency of 2, the first call starts two
  // transactions, and later calls from finish() start one for each that ends, until five have
  // started.
  void start_more() {
    while (started_ < options_.count && in_flight_ < options_.concurrency) {
      // Both counters go up before start_one, so they are already right if a callback leads back
      // into this function.
      ++started_;
      ++in_flight_;
      start_one(options_.method, new_dialog(), 1, "");
    }
  }
  // Compares finished rather than started transactions, so the loop in main keeps running while
  // the last ones still wait for an answer.
  bool done() const { return finished_ >= options_.count; }
  bool all_ok() const { return failures_ == 0; }

  // Prints a line for the request whether or not it will be answered, then replies if --serve is
  // set. An INVITE gets two responses on the same id, 180 first and then 200 with the SDP.
  void on_request(unsigned long id, auto_ptr<xml::tree> request) {
    const interned_names& n = interned_names::get();
    const std::string method = text_of(request->attributes.get(n.method));
    const xml::tree* via = request->children.find_path3(n.headers, n.via_list, n.via);
    std::string via_text;
    // A request without a Via still gets its line, with an empty "via" value. Otherwise the value
    // is host:port, or the host alone when the Via names no port.
    if (via != nullptr) {
      via_text = text_of(via->attributes.get(n.host));
      if (!via->attributes.get(n.port).empty()) via_text += ":" + text_of(via->attributes.get(n.port));
    }
    std::printf("{\"request\":\"%s\",\"via\":\"%s\"}\n", json_escape(method).c_str(), json_escape(via_text).c_str());
    std::fflush(stdout);
    // An ACK must never be answered in SIP, so it stops here after being printed, as does a
    // request with id 0.
    if (!options_.serve || id == 0 || method == "ACK") return;
    if (method == "INVITE") {
      layer_.send_server_response(static_cast<u32>(id), answer(*request, "180", "Ringing", false));
      layer_.send_server_response(static_cast<u32>(id), answer(*request, "200", "OK", true));
    } else {
      layer_.send_server_response(static_cast<u32>(id), answer(*request, "200", "OK", false));
    }
  }

 private:
  // The part of a dialog's identity that this side chooses. The peer's tag is known only after a
  // response, so it is passed separately as to_tag.
  struct dialog {
    std::string call_id;
    std::string tag;
  };

  // The Call-ID is 20 random characters followed by "@sipprobe", the From tag 10 random
  // characters. Each transaction started by start_more gets a fresh pair, so concurrent INVITEs do
  // not share a dialog.
  dialog new_dialog() { return dialog{secure_token(20) + "@sipprobe", secure_token(10)}; }

  std::string uri() const {
    // A colon inside the host can only come from an IPv6 literal, since split_target has already
    // cut off the port. Host ::1 with port 5070 gives sip:[::1]:5070, while example.com without a
    // port gives sip:example.com.
    const bool v6 = host_.find(':') != std::string::npos;
    return "sip:" + (v6 ? "[" + host_ + "]" : host_) + (port_.empty() ? "" : ":" + port_);
  }

  // Writes the request as text and parses it, which yields the same tree shape as a received
  // message, then adjusts the tree for sending. An empty to_tag leaves the To header without a
  // tag, as a request outside a dialog needs; ACK and BYE pass the peer's tag.
  auto_ptr<xml::tree> build(const std::string& method, const dialog& d, int cseq, const std::string& to_tag) {
    // Each call makes a new branch. That also suits the ACK, because the ACK of a 2xx counts as a
    // transaction of its own and must not reuse the INVITE's branch.
    std::string text = method + " " + uri() + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP placeholder;branch=" +
                       text_of(layer::transaction::make_branch()) + "\r\n" + "From: <sip:sipprobe@placeholder>;tag=" +
                       d.tag + "\r\n" + "To: <" + uri() + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n" +
                       "Call-ID: " + d.call_id + "\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                       "Contact: <sip:sipprobe@placeholder>\r\nMax-Forwards: 70\r\n";
    std::string body;
    if (method == "MESSAGE") {
      text += "Content-Type: text/plain\r\n";
      body = "sipprobe";
    } else if (method == "INVITE") {
      text += "Content-Type: application/sdp\r\n";
      body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n";
    } else if (method == "REGISTER") {
      text += "Expires: 60\r\n";
    }
    // The length is taken after the body has been chosen, so the two agree: a MESSAGE carries
    // "sipprobe" and says 8, an OPTIONS request says 0. The blank line that ends the headers is
    // written even without a body.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto_ptr<xml::tree> made = parse_message(text);
    const interned_names& n = interned_names::get();
    xml::tree& headers = child(*made, n.headers);
    // The text needed some host in Via and Contact to be parsed, but the real local address is
    // known only to the channel, so the placeholder is taken out of both.
    drop_attribute(child(child(headers, n.via_list), n.via), n.host);
    xml::tree& contact = child(child(headers, stable_string("Contact-List")), stable_string("Contact"));
    drop_attribute(child(contact, n.uri), n.host);
    // Host, port and transport are set on the root node, outside the headers: they tell the layers
    // below where to send the message and are separate from the request URI.
    set_attribute(*made, n.host, host_);
    set_attribute(*made, n.port, port_);
    // "auto": the transaction layer chooses (NAPTR for a name, udp for an
    // IP literal).
    set_attribute(*made, n.transport, options_.transport == "auto" ? std::string() : options_.transport);
    return made;
  }

  // What one client transaction's callbacks need (kept until the end).
  struct pending {
    probe* self;
    std::string method;
    dialog d;
    int cseq;
  };

  void start_one(const std::string& method, dialog d, int cseq, const std::string& to_tag) {
    auto_ptr<xml::tree> request = build(method, d, cseq, to_tag);
    // Each pending is allocated on its own, so the pointer captured by the callbacks stays valid
    // when the vector grows. This also protects on_response, which still holds a reference to one
    // pending while it starts the BYE that appends another.
    pendings_.push_back(std::make_unique<pending>(pending{this, method, d, cseq}));
    pending* p = pendings_.back().get();
    (void)layer_.start_client_transaction(
        std::move(request),
        layer::transaction::message_callback(
            [p](unsigned long, auto_ptr<xml::tree> response) { p->self->on_response(*p, *response); }),
        layer::transaction::error_callback(
            [p](unsigned long, shared_ptr<const error_stack> error) { p->self->on_error(*p, *error); }));
  }

  // Decides by the first digit of the code. Provisional responses are skipped, a 2xx to an INVITE
  // continues with ACK and BYE, and anything else ends the transaction, as a success only for a
  // 2xx.
  void on_response(const pending& p, const xml::tree& response) {
    const interned_names& n = interned_names::get();
    const std::string code = text_of(response.attributes.get(n.code));
    // Returning without finish() keeps the slot occupied, so a 180 neither counts as a result nor
    // lets another transaction start.
    if (code.empty() || code[0] == '1') return;
    std::printf("{\"method\":\"%s\",\"code\":%s}\n", p.method.c_str(), code.c_str());
    // Flushes per line so that a program reading through a pipe sees results as they happen, not
    // when the buffer fills.
    std::fflush(stdout);
    if (p.method == "INVITE" && code[0] == '2') {
      const xml::tree& to = response.child(n.headers).child(n.to);
      // The peer puts its dialog tag in the To header of the 200. ACK and BYE must carry it back,
      // or the peer cannot match them to the dialog.
      const std::string tag = text_of(to.child(n.params).attributes.get("tag"));
      acknowledge(p.d, p.cseq, tag);
      // The ACK repeats the INVITE's CSeq number and the BYE takes the next one: INVITE 1, ACK 1,
      // BYE 2. finish() is not called yet, so the INVITE and its BYE fill one slot and count once,
      // with the BYE's outcome deciding.
      start_one("BYE", p.d, p.cseq + 1, tag);
      return;
    }
    finish(code[0] == '2');
  }

  void on_error(const pending& p, const error_stack& error) {
    // Reports the first entry of the error stack, with the text its own domain gives for the code.
    const error_stack::entry& e = error[0];
    string code_text;
    format_error_code(*e.domain, code_text, e.code);
    std::printf("{\"method\":\"%s\",\"error\":{\"code\":%d,\"text\":\"%s\"}}\n", p.method.c_str(), e.code,
                json_escape(text_of(code_text)).c_str());
    std::fflush(stdout);
    // An error takes the place of a final response, so it must free the slot too; otherwise done()
    // would not become true. A failed BYE makes its whole INVITE exchange count as failed.
    finish(false);
  }

  // The ACK of a 2xx goes straight to the transport (RFC 3261 section 13.2.2.4).
  void acknowledge(const dialog& d, int cseq, const std::string& tag) {
    auto_ptr<xml::tree> ack = build("ACK", d, cseq, tag);
    // No callbacks are registered, since an ACK gets no response; the BYE that follows shows
    // whether the dialog worked.
    carrier_.send(std::move(ack));
  }

  // Ends one counted transaction. The slot is released before start_more() runs, because with a
  // concurrency of 1 the next request could not start otherwise. After the last one, start_more()
  // finds started_ equal to the count and does nothing.
  void finish(bool ok) {
    ++finished_;
    --in_flight_;
    if (!ok) ++failures_;
    start_more();
  }

  auto_ptr<xml::tree> answer(const xml::tree& request, const char* code, const char* phrase, bool sdp) {
    auto_ptr<xml::tree> response;
    make_response(response, code, phrase, request);
    const interned_names& n = interned_names::get();
    xml::tree& headers = child(*response, n.headers);
    // The 180 and the 200 to one INVITE carry the same fixed tag, so the caller sees both as
    // belonging to one dialog.
    param_entry(child(child(headers, n.to), n.params).attributes, "tag").value = stable_string("sipprobe");
    if (sdp) {
      child(*response, n.body).data =
          stable_string("v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n");
      child(headers, stable_string("Content-Type")).data = stable_string("application/sdp");
      xml::tree& contact = child(child(headers, stable_string("Contact-List")), stable_string("Contact"));
      // Gives the Contact a scheme and a user but sets no host, as the requests made by build()
      // also leave the host to the channel.
      set_attribute(child(contact, n.uri), n.scheme, "sip");
      set_attribute(child(contact, n.uri), n.user, "sipprobe");
    }
    return response;
  }

  const options& options_;
  layer::transaction& layer_;
  layer::transport2& carrier_;
  std::string host_;
  std::string port_;
  // Between calls, started_ equals finished_ plus in_flight_, and failures_ never exceeds
  // finished_.
  long started_ = 0;
  long finished_ = 0;
  long in_flight_ = 0;
  long failures_ = 0;
  std::vector<std::unique_ptr<pending>> pendings_;
};

// "sip:user@host:port;params", "host:port", "[v6]:port" -> host, port.
bool split_target(std::string to, std::string& host, std::string& port) {
  if (to.rfind("sip:", 0) == 0) to = to.substr(4);
  const size_t at = to.find('@');
  if (at != std::string::npos) to = to.substr(at + 1);
  const size_t semi = to.find(';');
  if (semi != std::string::npos) to = to.substr(0, semi);
  // Brackets are handled first because an IPv6 address is full of colons. [::1]:5070 gives host
  // ::1 and port 5070; a missing closing bracket makes the target invalid.
  if (!to.empty() && to[0] == '[') {
    const size_t close = to.find(']');
    if (close == std::string::npos) return false;
    host = to.substr(1, close - 1);
    if (close + 1 < to.size() && to[close + 1] == ':') port = to.substr(close + 2);
  } else {
    const size_t colon = to.find(':');
    // Without a colon the position is npos, so substr takes the whole text as the host and the
    // port stays empty.
    host = to.substr(0, colon);
    if (colon != std::string::npos) port = to.substr(colon + 1);
  }
  return !host.empty();
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. At the end of the command line it gives an empty string, which the number options
    // turn into 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--to") o.to = value();
    else if (arg == "--transport") o.transport = value();
    else if (arg == "--method") o.method = value();
    else if (arg == "--count") o.count = std::strtol(value().c_str(), nullptr, 10);
    else if (arg == "--concurrency") o.concurrency = std::strtol(value().c_str(), nullptr, 10);
    else if (arg == "--local") o.local = value();
    else if (arg == "--stun") o.stun = value();
    else if (arg == "--dns") o.dns = value();
    else if (arg == "--keepalive-ms") o.keepalive_ms = std::strtol(value().c_str(), nullptr, 10);
    else if (arg == "--serve") o.serve = true;
    else if (arg == "--stay") o.stay = std::strtol(value().c_str(), nullptr, 10);
    else if (arg == "--json") continue;
    else if (arg == "--ca") o.ca = value();
    else return usage();
  }
  if (o.transport != "udp" && o.transport != "tcp" && o.transport != "tls" && o.transport != "auto") return usage();
  if (o.method != "OPTIONS" && o.method != "REGISTER" && o.method != "MESSAGE" && o.method != "INVITE") return usage();
  if (o.count < 0 || o.concurrency < 1) return usage();
  // Without a target there is nothing to send, which is acceptable only when the program is there
  // to answer requests.
  if (o.to.empty() && !o.serve) return usage();
  std::string host;
  std::string port;
  if (!o.to.empty() && !split_target(o.to, host, port)) return usage();

  message_loop loop;
  // Declared ahead of the network, the resolver and the layers that use its engine, so it is
  // destroyed after them.
  platform::communicator2 streams;
  platform_sip_network network(streams.engine(), streams.nat64());
  network.set_stream_communicator(&streams);
  if (!o.ca.empty()) {
    std::FILE* file = std::fopen(o.ca.c_str(), "rb");
    std::string text;
    // A file that cannot be opened leaves the text empty, so it ends in the same "no certificate"
    // message as a file that holds none.
    for (int c; file != nullptr && (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    if (file != nullptr) std::fclose(file);
    auto store = make_shared<shared_certificate_store>();
    using public_key_cryptography::certificate_store;
    certificate_store::store& trusted =
        store->store.get_or_create_store(certificate_store::kind_name(certificate_store::trusted_certificates));
    int loaded = 0;
    const public_key_cryptography::pem::binary_data items =
        public_key_cryptography::pem::decode(string_const_ref(text.data(), static_cast<i32>(text.size())));
    for (const public_key_cryptography::pem::item& each : items.items) {
      // A PEM file may hold other items, such as keys; these are passed over. An entry counts as
      // loaded only when the store accepts it, so a file of broken certificates is refused as
      // well.
      if (each.label == "CERTIFICATE" && trusted.add_der(each.data.ref())) ++loaded;
    }
    if (loaded == 0) {
      std::fprintf(stderr, "sipprobe: --ca %s: no certificate\n", o.ca.c_str());
      return 2;
    }
    streams.set_certificate_store(store);
  }
  layer::remote_host_table hosts;
  layer::transport_settings settings;
  settings.user_agent = "sipprobe";
  settings.accept_any_source = o.serve;
  if (!o.local.empty()) settings.local_address = address::parse(string_const_ref(o.local.data(), static_cast<i32>(o.local.size())), 0);
  if (!o.stun.empty()) {
    settings.stun_server = address::parse(string_const_ref(o.stun.data(), static_cast<i32>(o.stun.size())), 3478);
  }
  dns::client::options servers;
  if (!o.dns.empty()) {
    const address server = address::parse(string_const_ref(o.dns.data(), static_cast<i32>(o.dns.size())), 53);
    // An address with neither an IPv4 nor an IPv6 part is taken as a text that could not be
    // parsed.
    if (server.ipv4 == 0 && !server.has_ipv6()) {
      std::fprintf(stderr, "sipprobe: --dns takes IP:PORT\n");
      return 2;
    }
    servers.nameservers.push_back(server);
  } else {
    std::ifstream file("/etc/resolv.conf");
    std::stringstream content;
    // If the file cannot be opened, nothing is copied and the text stays empty, which leads to the
    // fallback server further down.
    content << file.rdbuf();
    const std::string text = content.str();
    system::parse_resolv_conf(string_const_ref(text.data(), static_cast<i32>(text.size())), servers.nameservers);
  }
  auto carrier = make_shared<layer::transport2>(network, hosts, settings, "sipprobe:");
  // The reference is taken now because carrier is moved into the transaction layer below and is
  // empty afterwards. It stays valid as long as the layer keeps the transport.
  layer::transport2& transport = *carrier;
  dns::client resolver(streams.engine());
  // With no name server at all the client would iterate from the root.
  if (servers.nameservers.empty()) servers.nameservers.push_back(address::parse("127.0.0.1", 53));
  resolver.set_options(servers);
  network.set_resolver(&resolver);
  layer::transaction layer(resolver, shared_ptr<layer::abstract_transport>(std::move(carrier)), "sipprobe:");
  if (o.keepalive_ms > 0) transport.set_keep_alive(true, static_cast<u32>(o.keepalive_ms));

  probe runner(o, layer, transport, host, port);
  layer.on_message_authenticate = layer::transaction::message_hook([](xml::tree&) {});
  layer.on_request = layer::transaction::message_callback(
      [&runner](unsigned long id, auto_ptr<xml::tree> request) { runner.on_request(id, std::move(request)); });
  layer.on_request_error = layer::transaction::error_callback([](unsigned long, shared_ptr<const error_stack>) {});
  layer.on_channel_addresses = layer::abstract_transport::addresses_callback(
      [](auto_ptr<layer::abstract_transport::channel_addresses_info> info) {
        // The callback receives a base type; reports of another kind are ignored.
        const auto* report = dynamic_cast<const layer::channel_addresses_report*>(info.get());
        if (report == nullptr) return;
        std::printf("{\"channel\":{\"transport\":\"%s\",\"local\":\"%s\",\"mapped\":\"%s\",\"remote\":\"%s\"}}\n",
                    text_of(report->transport).c_str(), text_of(report->local.format()).c_str(),
                    text_of(report->mapped.format()).c_str(), text_of(report->remote.format()).c_str());
        std::fflush(stdout);
      });

  // A server listens on a channel of its own (any source accepted).
  if (o.serve) transport.open_channel(address::parse("127.0.0.1", 9));
  // The target is checked as well as the count because the count defaults to 1: a run with just
  // --serve would otherwise send a request to an empty host.
  if (!o.to.empty() && o.count > 0) {
    runner.start_more();
    (void)message_loop::run_until([&runner] { return runner.done(); }, 0x7fffffff);
  }
  // Keeps the loop turning for the given seconds, so 5 becomes 5000 milliseconds. A server started
  // without --to handles its requests only during this time, as the loop above is skipped.
  if (o.stay > 0) message_loop::pump_for(static_cast<u32>(o.stay * 1000));
  // Without a target no transaction was started, so a pure server run reports success.
  return o.to.empty() || runner.all_ok() ? 0 : 1;
}

#include "Msrp_Capture.h"

#include <chrono>
#include <sstream>

#include "orv_test_files.h"
#include "orv_test_support.h"

namespace Msrp::Testing {
namespace {

void putLe32(std::string& out, orv::u32 value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void putBe16(std::string& out, orv::u32 value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void putBe32(std::string& out, orv::u32 value) {
  putBe16(out, value >> 16);
  putBe16(out, value & 0xFFFF);
}

orv::u16 internetChecksum(const std::string& bytes) {
  orv::u32 sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const orv::u32 high = static_cast<orv::u8>(bytes[i]);
    const orv::u32 low = i + 1 < bytes.size() ? static_cast<orv::u8>(bytes[i + 1]) : 0;
    sum += high << 8 | low;
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<orv::u16>(~sum);
}

class RecordingConnection final : public Core::Connection {
 public:
  RecordingConnection(orv::auto_ptr<Core::Connection> inner, std::shared_ptr<TcpCapture> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}

  void connect(const orv::network::address& local, const orv::network::address& remote,
               const orv::network::stream_socket_options& options) override {
    remote_ = remote;
    opened_ = false;
    inner_->connect(local, remote, options);
  }
  void reset() override { inner_->reset(); }
  void notify_state_changed(orv::callback<void()> changed) override { inner_->notify_state_changed(std::move(changed)); }
  void notify_can_read(orv::callback<void(int)> ready) override { inner_->notify_can_read(std::move(ready)); }
  void notify_can_write(orv::callback<void(int)> ready) override { inner_->notify_can_write(std::move(ready)); }
  orv::i32 read(orv::array_ref<orv::u8> buffer) override {
    const orv::i32 count = inner_->read(buffer);
    if (count > 0 && start()) record(fromServer_, orv::array_const_ref<orv::u8>(buffer.data(), count), false);
    return count;
  }
  orv::i32 write(orv::array_const_ref<orv::u8> bytes) override {
    const orv::i32 count = inner_->write(bytes);
    if (count > 0 && start()) record(fromClient_, bytes.sub(0, count), true);
    return count;
  }
  orv::u32 state() const override { return inner_->state(); }
  orv::u32 end_reason() const override { return inner_->end_reason(); }
  orv::i32 tag() const override { return inner_->tag(); }
  void copy_errors(orv::error_stack& out) const override { inner_->copy_errors(out); }
  bool get_local_host(orv::network::address& local) override { return inner_->get_local_host(local); }
  void set_traffic_callback(orv::callback<void(int, int)> traffic) override {
    inner_->set_traffic_callback(std::move(traffic));
  }

 private:
  bool start() {
    if (opened_) return true;
    orv::network::address local;
    if (!inner_->get_local_host(local) || local.ipv4 == 0) return false;
    orv::network::address server = remote_;
    if (server.ipv4 == 0) server.ipv4 = 0x7f000001;
    capture_->open(local, server);
    opened_ = true;
    fromClient_.clear();
    fromServer_.clear();
    return true;
  }
  // tshark's MSRP dissector takes one packet per segment (it joins a packet
  // split over segments, but skips a second one in the same segment), so
  // the stream is recorded as one segment per whole packet; bytes that
  // never make a packet are left out.
  void record(std::string& pending, orv::array_const_ref<orv::u8> bytes, bool fromClient) {
    pending.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
    for (;;) {
      const orv::string_const_ref view(pending.data(), static_cast<orv::i32>(pending.size()));
      if (view.size() < 5 || pending.compare(0, 5, "MSRP ") != 0) return;
      const orv::i32 length = Core::findPacketEnd(view);
      if (length == 0) return;
      const orv::array_const_ref<orv::u8> packet(reinterpret_cast<const orv::u8*>(pending.data()), length);
      if (fromClient) {
        capture_->fromClient(packet);
      } else {
        capture_->fromServer(packet);
      }
      pending.erase(0, static_cast<size_t>(length));
    }
  }

  orv::auto_ptr<Core::Connection> inner_;
  std::shared_ptr<TcpCapture> capture_;
  orv::network::address remote_;
  bool opened_ = false;
  std::string fromClient_;
  std::string fromServer_;
};

}  // namespace

TcpCapture::TcpCapture() {
  putLe32(file_, 0xA1B2C3D4);
  putLe32(file_, 2 | 4u << 16);  // version 2.4
  putLe32(file_, 0);
  putLe32(file_, 0);
  putLe32(file_, 65535);
  putLe32(file_, 101);
}

void TcpCapture::open(const orv::network::address& client, const orv::network::address& server) {
  client_ = client;
  server_ = server;
  clientSequence_ = 1000;
  serverSequence_ = 5000;
  open_ = true;
  segment(true, {}, 0x02);
  ++clientSequence_;
  segment(false, {}, 0x12);
  ++serverSequence_;
  segment(true, {}, 0x10);
}

void TcpCapture::segment(bool fromClient, orv::array_const_ref<orv::u8> bytes, orv::u8 flags) {
  const orv::network::address& from = fromClient ? client_ : server_;
  const orv::network::address& to = fromClient ? server_ : client_;
  orv::u32& sequence = fromClient ? clientSequence_ : serverSequence_;
  const orv::u32 acknowledged = flags == 0x02 ? 0 : (fromClient ? serverSequence_ : clientSequence_);
  const std::string data(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));

  std::string tcp;
  putBe16(tcp, from.port);
  putBe16(tcp, to.port);
  putBe32(tcp, sequence);
  putBe32(tcp, acknowledged);
  tcp.push_back(static_cast<char>(5 << 4));
  tcp.push_back(static_cast<char>(flags));
  putBe16(tcp, 65535);
  putBe16(tcp, 0);  // checksum, below
  putBe16(tcp, 0);
  std::string pseudo;
  putBe32(pseudo, from.ipv4);
  putBe32(pseudo, to.ipv4);
  putBe16(pseudo, 6);
  putBe16(pseudo, static_cast<orv::u32>(tcp.size() + data.size()));
  const orv::u16 tcpSum = internetChecksum(pseudo + tcp + data);
  tcp[16] = static_cast<char>(tcpSum >> 8);
  tcp[17] = static_cast<char>(tcpSum);

  std::string ip;
  ip.push_back(0x45);
  ip.push_back(0);
  putBe16(ip, static_cast<orv::u32>(20 + tcp.size() + data.size()));
  putBe16(ip, 0);
  putBe16(ip, 0x4000);
  ip.push_back(64);
  ip.push_back(6);
  putBe16(ip, 0);
  putBe32(ip, from.ipv4);
  putBe32(ip, to.ipv4);
  const orv::u16 ipSum = internetChecksum(ip);
  ip[10] = static_cast<char>(ipSum >> 8);
  ip[11] = static_cast<char>(ipSum);

  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string packet = ip + tcp + data;
  putLe32(file_, static_cast<orv::u32>(now / 1000000));
  putLe32(file_, static_cast<orv::u32>(now % 1000000));
  putLe32(file_, static_cast<orv::u32>(packet.size()));
  putLe32(file_, static_cast<orv::u32>(packet.size()));
  file_ += packet;
  sequence += static_cast<orv::u32>(data.size());
}

void TcpCapture::save(const std::string& path) const { orv::testing_support::put_file(path, file_); }

orv::auto_ptr<Core::Connection> recordingConnection(orv::auto_ptr<Core::Connection> inner,
                                                    std::shared_ptr<TcpCapture> capture) {
  return orv::auto_ptr<Core::Connection>(orv::make_auto<RecordingConnection>(std::move(inner), std::move(capture)));
}

Dissection dissect(const std::string& pcapPath) {
  namespace ts = orv::testing_support;
  // One run (tshark starts slowly): per frame its number, the start lines of
  // its packets, the malformed mark and the expert severities.
  const ts::command_result run = ts::run_command(
      "tshark -n -r " + ts::shell_quote(pcapPath) +
      " -T fields -E occurrence=a -E aggregator=/s/ -e frame.number -e msrp.request.line -e msrp.response.line"
      " -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
  Dissection result;
  result.ran = run.exit_code == 0;
  result.output = run.output;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) {
    // tshark run by root says so on its standard output first.
    if (line.rfind("Running as user", 0) == 0) continue;
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    fields.resize(5);
    for (int field : {1, 2}) {
      const std::string& text = fields[static_cast<size_t>(field)];
      for (size_t at = 0; !text.empty();) {
        const size_t join = text.find("/s/", at);
        result.startLines.push_back(text.substr(at, join == std::string::npos ? std::string::npos : join - at));
        if (join == std::string::npos) break;
        at = join + 3;
      }
    }
    // Severities are PI_* values; 0x00800000 is an error.
    bool error = !fields[3].empty();
    for (size_t at = 0; !fields[4].empty() && at != std::string::npos;) {
      const size_t join = fields[4].find("/s/", at);
      error = error || std::stoul(fields[4].substr(at, join - at)) >= 0x00800000;
      at = join == std::string::npos ? join : join + 3;
    }
    if (error) result.problems += line + "\n";
  }
  return result;
}

}  // namespace Msrp::Testing

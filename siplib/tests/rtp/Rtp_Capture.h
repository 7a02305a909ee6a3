// Rtp_Capture.h: writes datagrams into a pcap file (link type 101, raw IP)
// as IPv4/UDP packets with the times the test gives, so that tshark can
// dissect what our media code sent, on the virtual clock's timeline.
//   Rtp::Testing::PcapWriter capture;
//   capture.add(from, to, bytes, milliseconds);
//   orv::testing_support::put_file(path, capture.file());
// IPv4 only; the UDP checksum is left 0 (allowed over IPv4).
// Thread: thread-compatible.
#pragma once

#include <string>

#include "orv_array_ref.h"
#include "orv_net_address.h"
#include "orv_types.h"

namespace Rtp::Testing {

class PcapWriter {
 public:
  PcapWriter() {
    le32(0xa1b2c3d4);
    le16(2);
    le16(4);
    le32(0);
    le32(0);
    le32(65535);
    le32(101);
  }

  // One datagram sent at `milliseconds` (any origin) from `from` to `to`.
  void add(const orv::network::address& from, const orv::network::address& to, orv::array_const_ref<orv::u8> bytes,
           orv::i64 milliseconds) {
    const orv::u32 total = 28 + static_cast<orv::u32>(bytes.size());
    orv::u8 header[28] = {0x45, 0, static_cast<orv::u8>(total >> 8), static_cast<orv::u8>(total), 0, 0, 0x40, 0,
                          64, 17};
    putIp(header + 12, from.ipv4);
    putIp(header + 16, to.ipv4);
    orv::u32 sum = 0;
    for (int i = 0; i < 20; i += 2) sum += static_cast<orv::u32>(header[i] << 8 | header[i + 1]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    header[10] = static_cast<orv::u8>(~sum >> 8);
    header[11] = static_cast<orv::u8>(~sum);
    const orv::u32 udp = total - 20;
    const orv::u8 ports[8] = {static_cast<orv::u8>(from.port >> 8), static_cast<orv::u8>(from.port),
                              static_cast<orv::u8>(to.port >> 8),   static_cast<orv::u8>(to.port),
                              static_cast<orv::u8>(udp >> 8),       static_cast<orv::u8>(udp), 0, 0};
    for (int i = 0; i < 8; ++i) header[20 + i] = ports[i];
    le32(static_cast<orv::u32>(milliseconds / 1000));
    le32(static_cast<orv::u32>(milliseconds % 1000 * 1000));
    le32(total);
    le32(total);
    m_file.append(reinterpret_cast<const char*>(header), sizeof header);
    m_file.append(reinterpret_cast<const char*>(bytes.data()), static_cast<size_t>(bytes.size()));
  }

  const std::string& file() const { return m_file; }

 private:
  // orv::network::address keeps IPv4 in host order.
  static void putIp(orv::u8* out, orv::u32 ip) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<orv::u8>(ip >> (24 - 8 * i));
  }
  void le32(orv::u32 v) {
    for (int i = 0; i < 4; ++i) m_file.push_back(static_cast<char>(v >> (8 * i)));
  }
  void le16(orv::u32 v) {
    m_file.push_back(static_cast<char>(v));
    m_file.push_back(static_cast<char>(v >> 8));
  }

  std::string m_file;
};

}  // namespace Rtp::Testing

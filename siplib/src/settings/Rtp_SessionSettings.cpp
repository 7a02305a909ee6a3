#include "Rtp_SessionSettings.h"

#include <utility>

#include "orv_format.h"

namespace Rtp::Settings {

namespace {

// Writes indented elements; values are escaped for XML text.
class XmlText {
 public:
  explicit XmlText(orv::string& out) : out_(out) {}

  void open(orv::string_const_ref name) {
    indent();
    out_.append("<").append(name).append(">\n");
    depth_ += 2;
  }
  void close(orv::string_const_ref name) {
    depth_ -= 2;
    indent();
    out_.append("</").append(name).append(">\n");
  }
  void value(orv::string_const_ref name, orv::string_const_ref text) {
    indent();
    out_.append("<").append(name).append(">");
    for (char c : text) {
      switch (c) {
        case '<': out_.append("&lt;"); break;
        case '>': out_.append("&gt;"); break;
        case '&': out_.append("&amp;"); break;
        default: out_.append(c, 1);
      }
    }
    out_.append("</").append(name).append(">\n");
  }
  void flag(orv::string_const_ref name, bool on) { value(name, orv::string_const_ref(on ? "true" : "false")); }
  void number(orv::string_const_ref name, u32 n) { value(name, orv::format("%{}", n)); }
  void list(orv::string_const_ref name, orv::string_const_ref item, const orv::array<orv::string>& texts) {
    open(name);
    for (const orv::string& text : texts) value(item, text);
    close(name);
  }
  void choices(orv::string_const_ref name, const orv::array<Choice>& entries) {
    open(name);
    for (const Choice& choice : entries) {
      open("Entry");
      value("Identifier", choice.identifier);
      flag("Enabled", choice.enabled);
      close("Entry");
    }
    close(name);
  }

 private:
  void indent() { out_.append(' ', depth_); }
  orv::string& out_;
  i32 depth_ = 0;
};

void writeSrtp(XmlText& xml, orv::string_const_ref name, const SessionSrtp& srtp) {
  xml.open(name);
  xml.open("Sdes");
  xml.value("Mode", keyExchangeModeText(srtp.Sdes.Mode));
  xml.choices("CryptoSuites", srtp.Sdes.CryptoSuites);
  xml.close("Sdes");
  xml.open("Dtls");
  xml.value("Mode", keyExchangeModeText(srtp.Dtls.Mode));
  xml.flag("UseRtpSavpTransportByDefault", srtp.Dtls.UseRtpSavpTransportByDefault);
  xml.close("Dtls");
  xml.open("Zrtp");
  xml.value("Mode", keyExchangeModeText(srtp.Zrtp.Mode));
  xml.close("Zrtp");
  xml.close(name);
}

void writeNetworkType(XmlText& xml, orv::string_const_ref name, const NetworkTypeSettings& settings) {
  xml.open(name);
  xml.open("Codecs");
  xml.list("Audio", "PayloadNumber", settings.Codecs.Audio);
  xml.list("Video", "PayloadNumber", settings.Codecs.Video);
  xml.close("Codecs");
  xml.open("CodecOptions");
  xml.number("PacketTimeInMilliSeconds", settings.CodecOptions.PacketTimeInMilliSeconds);
  xml.flag("EnforceOurPacketTime", settings.CodecOptions.EnforceOurPacketTime);
  xml.close("CodecOptions");
  xml.flag("HonorTheirCodecList", settings.HonorTheirCodecList);
  xml.open("JitterBuffer");
  for (const auto& [name, buffer] : {std::pair{"Audio", &settings.JitterBuffer.Audio},
                                     std::pair{"Video", &settings.JitterBuffer.Video}}) {
    xml.open(name);
    xml.open("DelayInMilliSeconds");
    xml.number("Min", buffer->DelayInMilliSeconds.Min);
    xml.number("Max", buffer->DelayInMilliSeconds.Max);
    xml.close("DelayInMilliSeconds");
    xml.close(name);
  }
  xml.close("JitterBuffer");
  xml.close(name);
}

}  // namespace

orv::string_const_ref keyExchangeModeText(KeyExchangeMode mode) noexcept {
  switch (mode) {
    case KeyExchangeMode::Disabled: return "Disabled";
    case KeyExchangeMode::BestEffort: return "Best Effort";
    case KeyExchangeMode::Required: return "Required";
  }
  return "!!!";
}

orv::string toLogText(const Session& settings, orv::string_const_ref root) {
  orv::string out;
  XmlText xml(out);
  xml.open(root);
  xml.value("AccountId", settings.AccountId);
  xml.value("Profile", settings.Profile == RtpProfile::Avpf ? "AVPF" : "AVP");
  xml.flag("EnableRtcpMux", settings.EnableRtcpMux);
  xml.flag("EnableWmsSemantic", settings.EnableWmsSemantic);
  xml.value("CName", settings.CName);
  xml.open("RtpPortRange");
  xml.number("Start", settings.RtpPortRange.Start);
  xml.number("End", settings.RtpPortRange.End);
  xml.close("RtpPortRange");
  xml.number("MaxTimeToWaitForWorkingNetworkInMilliSeconds", settings.MaxTimeToWaitForWorkingNetworkInMilliSeconds);
  xml.open("NatTraversal");
  xml.number("Mode", static_cast<u32>(settings.NatTraversal.Mode));
  xml.open("Ice");
  xml.number("Variant", settings.NatTraversal.Ice.Variant);
  xml.number("MaxCandidatePairCountPerMediaStream", settings.NatTraversal.Ice.MaxCandidatePairCountPerMediaStream);
  xml.close("Ice");
  xml.open("TurnServers");
  for (const TurnServer& server : settings.NatTraversal.TurnServers) {
    xml.open("TurnServer");
    xml.flag("Enabled", server.Enabled);
    xml.value("Address", server.Address);
    xml.value("UserName", server.UserName);
    xml.value("Password", "********");
    xml.value("UserAgent", server.UserAgent);
    xml.flag("RequireResponseMAC", server.RequireResponseMAC);
    xml.close("TurnServer");
  }
  xml.close("TurnServers");
  xml.close("NatTraversal");
  writeSrtp(xml, "OutgoingSrtp", settings.OutgoingSrtp);
  writeSrtp(xml, "IncomingSrtp", settings.IncomingSrtp);
  xml.open("PerNetworkType");
  writeNetworkType(xml, "Wifi", settings.PerNetworkType.Wifi);
  writeNetworkType(xml, "ThreeG", settings.PerNetworkType.ThreeG);
  xml.close("PerNetworkType");
  xml.open("DtmfRfc2833");
  xml.flag("Enabled", settings.DtmfRfc2833.Enabled);
  xml.flag("NegotiateOnly8kHzClockRate", settings.DtmfRfc2833.NegotiateOnly8kHzClockRate);
  xml.close("DtmfRfc2833");
  xml.open("Sdp");
  xml.value("PrivateIpv4", settings.Sdp.PrivateIpv4);
  xml.flag("IncludeRtpmapForWellKnownCodecs", settings.Sdp.IncludeRtpmapForWellKnownCodecs);
  xml.close("Sdp");
  xml.open("Msrp");
  xml.number("MaxTextMessageSizeInBytes", settings.Msrp.MaxTextMessageSizeInBytes);
  xml.number("MaxTimeToWaitForMissingChunksInSeconds", settings.Msrp.MaxTimeToWaitForMissingChunksInSeconds);
  xml.list("ContentTypes", "ContentType", settings.Msrp.ContentTypes);
  xml.close("Msrp");
  xml.close(root);
  return out;
}

}  // namespace Rtp::Settings

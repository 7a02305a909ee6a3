// rtpharness: one media session on loopback with real sockets, negotiated
// through SDP files, carrying PCMU from a μ-law file into another (see
// README.md beside this file for the command line and the JSON line it
// prints at exit).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Rtp_Context.h"
#include "Rtp_Network.h"
#include "Rtp_Session.h"
#include "Rtp_SessionSeams.h"
#include "Rtp_ZrtpCache.h"
#include "harness_identity.h"
#include "harness_media.h"
#include "harness_network.h"
#include "orv_incident.h"
#include "orv_message_loop.h"
#include "orv_sdp_parser.h"
#include "orv_sdp_redact.h"
#include "orv_sdp_writer.h"

namespace {

using orv::u32;

// The initial values are the defaults for options that are not given. The role is kept as two
// flags so that giving both, or neither, can be told apart from a proper choice and refused.
struct HarnessOptions {
  bool offer = false, answer = false;
  std::string sdpOut, sdpIn, send, record;
  std::string security = "none";
  bool required = false;
  bool ice = false;
  std::string nat, server, user, passwordFile;
  std::string zrtpCache;
  u32 jitterMinMs = 40;
  double clockPpm = 0;
  std::string pcap, log;
  double seconds = 10;
  std::string address = "127.0.0.1";
};

// Returns the exit status for an unusable command line, so the parser can print its reason and
// leave in one statement.
int harnessUsage(const char* why) {
  std::fprintf(stderr,
               "rtpharness: %s\n"
               "usage: rtpharness --offer|--answer --sdp-out OURS --sdp-in THEIRS --send IN.ul --record OUT.ul\n"
               "         [--security none|sdes|dtls|zrtp] [--required] [--ice]\n"
               "         [--nat stun|turn|turn-always --server HOST:PORT --user U --password-file F]\n"
               "         [--zrtp-cache FILE] [--jitter-min MS] [--clock-ppm N] [--pcap FILE]\n"
               "         [--log FILE] [--seconds N] [--address IP]\n",
               why);
  return 2;
}

// The whole text has to be a number: for "40ms" strtod stops at the m and the text is refused, as
// is an empty one. errno is cleared first because strtod sets it on a range error such as 1e999
// but does not reset it.
bool harnessNumber(const std::string& text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end != nullptr && *end == 0 && errno == 0;
}

// 0 when the command line is usable, else the exit status.
int parseHarnessOptions(int argc, char** argv, HarnessOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    bool missing = false;
    // Steps i over the value, so the loop goes on behind it. At the end of the command line it
    // returns an empty string and sets `missing`, which is checked after the chain of options. The
    // numeric options refuse the empty text themselves, so for them the range message comes first.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        missing = true;
        return {};
      }
      return argv[++i];
    };
    double number = 0;
    if (arg == "--offer") o.offer = true;
    else if (arg == "--answer") o.answer = true;
    else if (arg == "--sdp-out") o.sdpOut = value();
    else if (arg == "--sdp-in") o.sdpIn = value();
    else if (arg == "--send") o.send = value();
    else if (arg == "--record") o.record = value();
    else if (arg == "--security") o.security = value();
    else if (arg == "--required") o.required = true;
    else if (arg == "--ice") o.ice = true;
    else if (arg == "--nat") o.nat = value();
    else if (arg == "--server") o.server = value();
    else if (arg == "--user") o.user = value();
    else if (arg == "--password-file") o.passwordFile = value();
    else if (arg == "--zrtp-cache") o.zrtpCache = value();
    else if (arg == "--pcap") o.pcap = value();
    else if (arg == "--log") o.log = value();
    else if (arg == "--address") o.address = value();
    else if (arg == "--jitter-min") {
      if (!harnessNumber(value(), number) || number < 0 || number > 1000) return harnessUsage("--jitter-min takes 0..1000");
      // The cast drops a fraction: 40.9 becomes 40.
      o.jitterMinMs = static_cast<u32>(number);
    } else if (arg == "--clock-ppm") {
      if (!harnessNumber(value(), number) || number < -100000 || number > 100000) {
        return harnessUsage("--clock-ppm takes -100000..100000");
      }
      o.clockPpm = number;
    } else if (arg == "--seconds") {
      if (!harnessNumber(value(), number) || number <= 0 || number > 86400) return harnessUsage("--seconds takes 0..86400");
      o.seconds = number;
    } else {
      return harnessUsage(("unknown option " + arg).c_str());
    }
    if (missing) return harnessUsage((arg + " needs a value").c_str());
  }
  // The flags are equal both when neither was given and when both were, so one comparison catches
  // the two mistakes.
  if (o.offer == o.answer) return harnessUsage("exactly one of --offer and --answer");
  if (o.sdpOut.empty() || o.sdpIn.empty() || o.send.empty() || o.record.empty()) {
    return harnessUsage("--sdp-out, --sdp-in, --send and --record are needed");
  }
  if (o.security != "none" && o.security != "sdes" && o.security != "dtls" && o.security != "zrtp") {
    return harnessUsage("--security takes none, sdes, dtls or zrtp");
  }
  if (!o.nat.empty()) {
    if (o.nat != "stun" && o.nat != "turn" && o.nat != "turn-always") return harnessUsage("--nat takes stun, turn or turn-always");
    if (o.server.empty()) return harnessUsage("--nat needs --server");
    // Both TURN modes need credentials; stun gets by with the server alone.
    if (o.nat != "stun" && (o.user.empty() || o.passwordFile.empty())) {
      return harnessUsage("--nat turn needs --user and --password-file");
    }
  }
  // Parsed here just to refuse a bad address before a file is opened or created; main parses the
  // same text again for the signalling hints.
  const orv::network::address local =
      orv::network::address::parse(orv::string_const_ref(o.address.c_str()), 0);
  if (local.ipv4 == 0 && !local.has_ipv6()) return harnessUsage("--address takes a numeric IP address");
  return 0;
}

// An empty file counts as read and gives an empty text, so a caller that needs content must test
// for it, as waitForTheirs does.
bool readHarnessFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::stringstream content;
  content << file.rdbuf();
  out = content.str();
  return true;
}

// Written whole: readers polling for the file never see part of it.
bool writeHarnessFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".part";
  {
    // The block closes the stream before the rename. The temporary file lies in the same folder as
    // the target, so rename() swaps it in as one step and replaces a file left from an earlier
    // run.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file << text;
    if (!file.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The incidents of the session as text, one entry after another; SDP
// reaches them only redacted (the session's own rule).
class HarnessLog final : public orv::incident::consumer {
 public:
  explicit HarnessLog(std::FILE* file)
      : consumer("rtpharness", orv::make_shared<orv::incident::filter>(
                                   [](const orv::incident::filter_input&) -> orv::incident::filter_result {
                                     // The same answer for each incident: the choice does not
                                     // depend on what the incident holds.
                                     return orv::incident::for_consumers;
                                   })),
        m_file(file) {}
  void consume(const orv::shared_ptr<orv::incident::entry>& delivered) override {
    orv::string text;
    delivered->format(text);
    std::fwrite(text.data(), 1, static_cast<size_t>(text.size()), m_file);
    // Flushing after each entry keeps the log complete up to the last incident even if the process
    // dies.
    std::fflush(m_file);
  }

 private:
  // Borrowed: main destroys the logger before it closes this file.
  std::FILE* m_file;
};

// Does nothing without a log file, so callers need not ask whether --log was given. The notes
// share the file with HarnessLog and are flushed at once for the same reason.
void harnessNote(std::FILE* log, const std::string& text) {
  if (log == nullptr) return;
  std::fprintf(log, "rtpharness: %s\n", text.c_str());
  std::fflush(log);
}

// PCMU as the session's codec list knows it.
class HarnessPcmu final : public Rtp::Bridge::ICommonCodecInfo {
 public:
  // One byte per sample at 8000 samples a second makes the rate of 64000 bits a second. Payload
  // type 0 is the static RTP number of PCMU, and harnessSettings names the codec by the same "0".
  HarnessPcmu() {
    description.rtpmapEncoding = "PCMU/8000";
    description.defaultPayloadType = "0";
    description.clockRate = 8000;
    description.sampleRate = 8000;
    description.rate = 64000;
  }
  // No fmtp parameters are used for this codec: nothing is written, and parsing leaves the
  // parameters as they are and hands back the frame length they already hold.
  void formatFmtp(const Rtp::Bridge::CodecParameters&, Rtp::Bridge::IFmtpWriter&) const override {}
  u32 parseFmtp(Rtp::Bridge::CodecParameters& parameters, const orv::sdp::media_description&,
                orv::string_const_ref) const override {
    return parameters.frameLengthMs;
  }
};

std::unique_ptr<Rtp::Settings::Session> harnessSettings(const HarnessOptions& o, const std::string& password) {
  using Mode = Rtp::Settings::KeyExchangeMode;
  auto settings = std::make_unique<Rtp::Settings::Session>();
  // Matters only when --security names a method; with none, the three modes below are all Disabled
  // and --required changes nothing.
  const Mode chosen = o.required ? Mode::Required : Mode::BestEffort;
  // Both directions get the same settings, so offerer and answerer follow the same rules. At most
  // one of the three key exchanges is enabled.
  for (Rtp::Settings::SessionSrtp* srtp : {&settings->OutgoingSrtp, &settings->IncomingSrtp}) {
    srtp->Sdes.Mode = o.security == "sdes" ? chosen : Mode::Disabled;
    srtp->Sdes.CryptoSuites = {{"AES_CM_128_HMAC_SHA1_80", true}, {"AES_CM_128_HMAC_SHA1_32", true}};
    srtp->Dtls.Mode = o.security == "dtls" ? chosen : Mode::Disabled;
    srtp->Zrtp.Mode = o.security == "zrtp" ? chosen : Mode::Disabled;
  }
  // Both network types are set alike, so the codec and the jitter minimum do not depend on which
  // of the two the session applies.
  for (Rtp::Settings::NetworkTypeSettings* type : {&settings->PerNetworkType.Wifi, &settings->PerNetworkType.ThreeG}) {
    type->Codecs.Audio = {"0"};
    type->JitterBuffer.Audio.DelayInMilliSeconds.Min = o.jitterMinMs;
  }
  settings->CName = "rtpharness@localhost";
  using Nat = Rtp::Settings::NatTraversalMode;
  Nat mode = Nat::Disabled;
  // With --ice the --nat value only picks the kind of ICE: none or stun gives IceWithStun, while
  // turn and turn-always both give IceWithTurn. The plain modes below are reached only without
  // --ice.
  if (o.ice) mode = o.nat.empty() || o.nat == "stun" ? Nat::IceWithStun : Nat::IceWithTurn;
  else if (o.nat == "stun") mode = Nat::Stun;
  else if (o.nat == "turn") mode = Nat::Turn;
  else if (o.nat == "turn-always") mode = Nat::TurnAlways;
  settings->NatTraversal.Mode = mode;
  // The server goes into this one list for stun as well, where the user name and password may
  // simply be empty.
  if (!o.server.empty()) {
    Rtp::Settings::TurnServer server;
    server.Address = orv::string(o.server.c_str());
    server.UserName = orv::string(o.user.c_str());
    server.Password = orv::string(password.c_str());
    settings->NatTraversal.TurnServers.push_back(std::move(server));
  }
  return settings;
}

// Returns the text with its quotes, ready to be put into the JSON line. Quote and backslash get a
// backslash, and control characters become a four-digit escape, a line feed 000a. Bytes from 0x80
// up pass unchanged, so UTF-8 text survives.
std::string jsonText(orv::string_const_ref text) {
  std::string out;
  for (orv::i32 i = 0; i < text.size(); ++i) {
    // Without the unsigned type, bytes from 0x80 up could be negative, pass the test for c < 0x20
    // and be escaped as control characters.
    const unsigned char c = static_cast<unsigned char>(text.data()[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape takes six characters and the closing zero, so eight bytes are enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return "\"" + out + "\"";
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerText(orv::string_const_ref text) {
  std::string out(text.data(), static_cast<size_t>(text.size()));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An address of neither family gives an empty string, which the report uses to leave out a pair
// that was not selected.
std::string harnessAddress(const orv::network::address& a) {
  if (a.ipv4 == 0 && !a.has_ipv6()) return {};
  const orv::string text = a.format();
  return std::string(text.data(), static_cast<size_t>(text.size()));
}

// What the answerer writes in place of an answer when it can accept no
// stream (where a SIP user agent would answer 488), so that the offerer
// stops waiting.
const std::string kRefused = "refused\n";

// Pumps the loop until `done` or `ms` passed. `done` is asked every 20 ms
// as well, since a file appearing is no event of the loop.
template <typename Done>
bool harnessWait(Done done, u32 ms) {
  // `waited` adds up the requested pump times and does not measure the clock, so the real wait can
  // be longer. `done` is asked before the first pump and once more after the last: for 15000 ms
  // that is up to 750 pumps and 751 questions.
  for (u32 waited = 0; !done(); waited += 20) {
    if (waited >= ms) return false;
    orv::message_loop::pump_for(20);
  }
  return true;
}

}  // namespace

// Checks options and files first and leaves with 2 if one is unusable. After that, failures are
// collected in `failure` and the run still goes through to the report, so a failed negotiation
// prints its JSON line too.
int main(int argc, char** argv) {
  HarnessOptions o;
  if (const int bad = parseHarnessOptions(argc, argv, o)) return bad;

  std::string inputText;
  if (!readHarnessFile(o.send, inputText)) {
    std::fprintf(stderr, "rtpharness: cannot read %s\n", o.send.c_str());
    return 2;
  }
  std::string password;
  if (!o.passwordFile.empty()) {
    if (!readHarnessFile(o.passwordFile, password)) {
      std::fprintf(stderr, "rtpharness: cannot read %s\n", o.passwordFile.c_str());
      return 2;
    }
    // Keeps the first line only, so the line end an editor adds does not become part of the
    // password. Without a line end find_first_of gives npos and the whole text stays.
    password = password.substr(0, password.find_first_of("\r\n"));
  }
  std::FILE* output = std::fopen(o.record.c_str(), "wb");
  if (output == nullptr) {
    std::fprintf(stderr, "rtpharness: cannot write %s\n", o.record.c_str());
    return 2;
  }
  std::FILE* logFile = nullptr;
  if (!o.log.empty() && (logFile = std::fopen(o.log.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "rtpharness: cannot write %s\n", o.log.c_str());
    return 2;
  }
  if (!o.zrtpCache.empty()) {
    // The cache is the file "zrtpCache.sxml" of a folder; a path naming that
    // file names its folder.
    std::string folder = o.zrtpCache;
    const std::string name = "zrtpCache.sxml";
    // "/tmp/a/zrtpCache.sxml" becomes "/tmp/a/". The bare file name would leave an empty folder
    // and becomes "." instead; other paths are taken as the folder itself.
    if (folder.size() >= name.size() && folder.compare(folder.size() - name.size(), name.size(), name) == 0) {
      folder.resize(folder.size() - name.size());
      if (folder.empty()) folder = ".";
    }
    // Comes before makeHarnessNetworks(), which sets up the ZRTP factory that works with the
    // process's cache.
    Rtp::Bridge::Zrtp::Platform::Cache::useFolder(orv::string(folder.c_str()));
  }

  // The waits below pump this loop. It is declared ahead of the context and the session, so it is
  // still there when they are destroyed.
  orv::message_loop loop;
  std::unique_ptr<HarnessLog> logger;
  if (logFile != nullptr) logger = std::make_unique<HarnessLog>(logFile);

  harness::HarnessCapture capture;
  if (!o.pcap.empty() && !capture.open(o.pcap.c_str())) {
    std::fprintf(stderr, "rtpharness: cannot write %s\n", o.pcap.c_str());
    return 2;
  }

  harness::HarnessNetworkSetup setup;
  // A null pointer makes the factory leave the sockets unwrapped. Otherwise the sockets hold this
  // address, so `capture` has to stay declared before the context.
  setup.capture = o.pcap.empty() ? nullptr : &capture;
  // Fills in both settings, so it must run before the setup is passed to makeHarnessNetworks()
  // below.
  harness::harnessMediaSecurity(setup.srtp, setup.zrtp);

  // Declared before the session: the session's I/O sessions lend it their
  // sinks, so it goes last.
  std::unique_ptr<harness::HarnessMedia> media;
  Rtp::CodecInfoList audioCodecs;
  audioCodecs.push_back(std::make_unique<HarnessPcmu>());
  std::shared_ptr<Rtp::Context> context = Rtp::Context::create(nullptr, std::move(audioCodecs), {});
  context->setNetworkFactory(harness::makeHarnessNetworks(setup));

  const Rtp::Direction direction = o.offer ? Rtp::Direction::Outgoing : Rtp::Direction::Incoming;
  std::unique_ptr<Rtp::Session> session =
      Rtp::Session::create(context, 1, harnessSettings(o, password), direction, {}, Rtp::DesiredMedia::Audio,
                           nullptr, "rtpharness");
  // Signalling on the local address: the session offers it although the
  // interface list leaves loopback out.
  Rtp::SignallingHintAddresses hints;
  // This is the address parseHarnessOptions has already accepted, so no failure is handled here.
  // The remote hint is the same, since both ends run on one machine.
  hints.local = orv::network::address::parse(orv::string_const_ref(o.address.c_str()), 0);
  hints.remote = hints.local;
  session->setSignallingChannelHintAddresses(hints);
  harness::HarnessMediaOptions mediaOptions;
  mediaOptions.input.assign(inputText.begin(), inputText.end());
  mediaOptions.output = output;
  mediaOptions.jitterMinMs = o.jitterMinMs;
  mediaOptions.clockPpm = o.clockPpm;
  // The media needs the session's shared state and so can only be made now, although its pointer
  // is declared earlier.
  media = std::make_unique<harness::HarnessMedia>(std::move(mediaOptions), *session->audio().sharedState());
  // Has to be in place before the negotiation below, since the stream's I/O sessions, which start
  // the media clock, are made through it.
  context->setMediaIo(std::make_unique<harness::HarnessMediaIo>(*media), nullptr);

  using State = Rtp::Session::State;
  bool negotiated = false;
  std::string failure;
  // Also stops waiting on Error, so that a failed session is reported at once and not after the
  // full 15 s. The second comparison then tells success from an error or a time-out.
  auto settled = [&](State wanted) {
    return harnessWait([&] { return session->state() == wanted || session->state() == State::Error; }, 15000) &&
           session->state() == wanted;
  };
  // Polls for the other side's file for up to 60 s, which leaves time to start the two processes
  // one after the other. On failure it sets `failure` and returns false.
  auto waitForTheirs = [&](orv::sdp::session_description& theirs) {
    std::string text;
    const bool arrived = harnessWait(
        [&] {
          struct stat info {};
          // An empty file counts as not there yet. The text read by the successful try is the one
          // used below, so the file is not opened again.
          return ::stat(o.sdpIn.c_str(), &info) == 0 && readHarnessFile(o.sdpIn, text) && !text.empty();
        },
        60000);
    if (!arrived) {
      failure = "no SDP arrived in " + o.sdpIn;
      return false;
    }
    // Must come before the parser: the refusal is no SDP and would otherwise be reported as a
    // parse error.
    if (text == kRefused) {
      failure = "their side refused our offer";
      return false;
    }
    // Logged before parsing, so that a description that does not parse can still be looked up. It
    // goes through redacted() because SDP can carry SRTP keys.
    harnessNote(logFile, "their SDP:\n" + std::string(orv::sdp::redacted(orv::string_const_ref(text.c_str())).c_str()));
    if (!orv::sdp::parse(theirs, orv::string_const_ref(text.data(), static_cast<orv::i32>(text.size())))) {
      failure = "their SDP does not parse";
      return false;
    }
    return true;
  };
  // The log gets the redacted text, while the file gets the full one, which the other side needs.
  auto writeOurs = [&](const orv::sdp::session_description& ours) {
    const orv::string text = orv::sdp::write(ours);
    harnessNote(logFile, "our SDP:\n" + std::string(orv::sdp::redacted(text).c_str()));
    if (!writeHarnessFile(o.sdpOut, std::string(text.data(), static_cast<size_t>(text.size())))) {
      failure = "cannot write " + o.sdpOut;
      return false;
    }
    return true;
  };

  if (o.offer) {
    session->prepareOurOffer();
    if (!settled(State::OurOfferChanged)) {
      failure = "no offer was made";
    } else {
      // This copy is both written out and passed to processTheirAnswer(), so the answer is matched
      // against exactly the offer the other side saw.
      const orv::sdp::session_description offer = session->ourDescription();
      orv::sdp::session_description answer;
      if (writeOurs(offer) && waitForTheirs(answer)) {
        session->processTheirAnswer(offer, answer);
        // The state is read straight after the call, without pumping the loop: an answer that was
        // taken has already ended the transaction.
        negotiated = session->state() == State::NotInTransaction;
        if (!negotiated) failure = "their answer was not taken";
      }
    }
  } else {
    orv::sdp::session_description offer;
    const bool offered = waitForTheirs(offer);
    if (offered) {
      const auto verdict = session->processTheirOffer(offer);
      if (verdict != Rtp::Session::TheirOfferVerdict::Accepted) {
        failure = "their offer was refused";
      } else if (!settled(State::OurAnswerReady)) {
        failure = "no answer was made";
      } else {
        session->concludeEarlySession(true);
        // A null answer means that no stream could be accepted; the refusal is then written
        // further down.
        std::unique_ptr<orv::sdp::session_description> answer = session->takeOurAnswer();
        if (!answer) {
          failure = "no acceptable stream";
        } else if (writeOurs(*answer)) {
          // Nothing comes back from the offerer, so for the answerer the negotiation is over once
          // its file is written.
          negotiated = true;
        }
      }
    }
  }

  // rfind with position 0 tests how the text begins, so this must stay in step with the "no SDP
  // arrived" message of waitForTheirs. In that one case no offer came and nobody is waiting for a
  // reply. After the other failures the offerer may still be polling, and the refusal spares it
  // the rest of its 60 s.
  if (o.answer && !negotiated && failure.rfind("no SDP", 0) != 0) (void)writeHarnessFile(o.sdpOut, kRefused);
  if (negotiated) {
    // The limit of 86400 s gives 86400000 ms, well within 32 bits; 0.5 s gives 500.
    orv::message_loop::pump_for(static_cast<u32>(o.seconds * 1000));
    // On a busy machine ICE may still be checking when the media time is
    // over; the report is about its outcome, so it gets up to 10 s more.
    for (u32 waited = 0; o.ice && waited < 10000 && session->natTraversalStatus().iceState == 1; waited += 100)
      orv::message_loop::pump_for(100);
  }
  // The clock thread writes to `output`, so it has to stop before the file is flushed.
  media->stop();
  std::fflush(output);
  capture.flush();

  // The report.
  Rtp::Private::SessionNetwork* network = session->audio().network();
  // With no network the state is 99 and its name "None", so the report and the exit status still
  // have a value to work with.
  const u32 networkState = network != nullptr ? network->state() : 99;
  const std::string stateName =
      network != nullptr ? std::string(Rtp::Private::Network::stateText(networkState).data(),
                                       static_cast<size_t>(Rtp::Private::Network::stateText(networkState).size()))
                         : std::string("None");
  Rtp::Private::SecurityStatus security;
  {
    auto& shared = *session->audio().sharedState();
    // The fields are copied under the stream's lock, so that they belong to the same moment, and
    // the report is then formatted without holding it.
    std::lock_guard<Rtp::Private::RankedMutex> hold(shared.lock);
    security.state = shared.security.state;
    security.kind = shared.security.kind;
    security.zrtp = shared.security.zrtp;
  }
  // A ZRTP exchange names its kind as it starts (state 1); media is secure
  // only once keys are in use (state 2), or a failed exchange would pass.
  const bool secure = security.kind != Rtp::Private::SecurityKind::None && security.state == 2;
  const Rtp::Session::NatTraversalStatus nat = session->natTraversalStatus();
  // Indexed by iceState, so the order matters: 1 is Running, the value the extra wait above tests
  // for. The report prints Off for a value beyond the table.
  static const char* const iceStates[] = {"Off", "Running", "Completed", "Failed"};
  const harness::HarnessCounters counts = media->counters();
  // A reference into the session, so it must not be used after session.reset().
  const Rtp::Private::MediaAddresses& pair = session->audio().selectedAddresses();
  std::string cache;
  if (security.kind == Rtp::Private::SecurityKind::Zrtp) {
    const auto& z = security.zrtp;
    // A mismatch outranks the matches. Otherwise one retained secret whose match field is 0 is
    // enough for a hit. Without ZRTP the text stays empty.
    cache = z.cacheMismatch ? "mismatch" : (z.matchRs1 == 0 || z.matchRs2 == 0) ? "hit" : "miss";
  }
  std::string errors;
  // Adds a comma before each entry but the first. The entries arrive quoted from jsonText, so the
  // list can go between the brackets of the report as it is.
  auto addError = [&](const std::string& text) { errors += (errors.empty() ? "" : ",") + jsonText(orv::string_const_ref(text.c_str())); };
  if (!failure.empty()) addError(failure);
  for (const auto& record : session->errors()) addError(std::string(record.message.data(), static_cast<size_t>(record.message.size())));
  if (network != nullptr) {
    const orv::error_stack stack = network->errors();
    if (!stack.empty()) {
      orv::string text;
      stack.format(text);
      addError(std::string(text.data(), static_cast<size_t>(text.size())));
    }
  }
  const std::string pairText =
      harnessAddress(pair.localRtp).empty() ? std::string() : harnessAddress(pair.localRtp) + " " + harnessAddress(pair.remoteRtp);
  // The arguments must keep the order of the format above them. The strings made by jsonText are
  // temporaries, but they live until the whole call is over, so their c_str() pointers hold. The
  // casts match %llu and %lld whatever type lies behind the counters.
  std::printf(
      "{\"state\":%s,\"session\":%s,\"security\":%s,\"secure\":%s,\"sas\":%s,\"cache\":%s,\"pair\":%s,"
      "\"ice\":\"%s\",\"nat\":{\"relay\":%s,\"relay_server\":%s,\"nat_detected\":%s},"
      "\"sent\":%llu,\"played\":%llu,\"concealed\":%llu,\"late\":%llu,\"duplicated\":%llu,"
      "\"buffering\":%llu,\"received\":%llu,\"unsent\":%llu,\"dropped\":%llu,\"inserted\":%llu,\"xr_loss_rate\":%.4f,\"clock_start_us\":%lld,\"errors\":[%s]}\n",
      jsonText(orv::string_const_ref(stateName.c_str())).c_str(),
      jsonText(Rtp::Session::stateText(session->state())).c_str(),
      jsonText(orv::string_const_ref(lowerText(Rtp::Private::securityKindText(security.kind)).c_str())).c_str(),
      secure ? "true" : "false",
      jsonText(security.zrtp.endToEndSas.present ? security.zrtp.endToEndSas.text.ref() : orv::string_const_ref())
          .c_str(),
      jsonText(orv::string_const_ref(cache.c_str())).c_str(), jsonText(orv::string_const_ref(pairText.c_str())).c_str(),
      iceStates[nat.iceState < 4 ? nat.iceState : 0], nat.relayInUse ? "true" : "false",
      jsonText(orv::string_const_ref(harnessAddress(nat.relayServer).c_str())).c_str(),
      nat.natDetected ? "true" : "false", static_cast<unsigned long long>(counts.sent),
      static_cast<unsigned long long>(counts.played), static_cast<unsigned long long>(counts.concealed),
      static_cast<unsigned long long>(counts.late), static_cast<unsigned long long>(counts.duplicated),
      static_cast<unsigned long long>(counts.buffering), static_cast<unsigned long long>(counts.received),
      static_cast<unsigned long long>(counts.unsent), static_cast<unsigned long long>(counts.dropped),
      static_cast<unsigned long long>(counts.inserted),
      media->xrLossRate(), static_cast<long long>(counts.clockStartUs), errors.c_str());
  std::fflush(stdout);

  // The order matters. The session goes first, as its I/O sessions have lent their sinks to the
  // media; then the context, whose HarnessMediaIo refers to the media; then the media itself.
  // Logger and media must be gone before the files they write to are closed.
  session.reset();
  context.reset();
  media.reset();
  logger.reset();
  std::fclose(output);
  if (logFile != nullptr) std::fclose(logFile);
  // Success is judged by the network state read before the teardown, not by `negotiated` or the
  // error list: 0 means the audio network had reached Started.
  return networkState == Rtp::Private::SessionNetwork::Started ? 0 : 1;
}

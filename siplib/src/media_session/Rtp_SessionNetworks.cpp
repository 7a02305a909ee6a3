// The session's media networks: when a stream's network is made, replaced
// or dropped, on which interfaces it may run, how the NAT-traversal server
// names are resolved before the first network exists, when a prepared offer
// or answer can be finished, and the NoNetwork failure when no network
// becomes usable in time.
#include <memory>

#include "Rtp_Context.h"
#include "Rtp_Session.h"
#include "Rtp_SessionIceAgent.h"
#include "Rtp_SessionSeams.h"
#include "orv_format.h"
#include "orv_ice_check_list.h"
#include "orv_incident.h"
#include "orv_net_communicator2.h"
#include "orv_net_dns_records.h"

namespace Rtp {

namespace {

constexpr u32 kRebuildDelayMs = 500;

bool hasNumericAddress(const orv::network::address& value) {
  return value.ipv4 != 0 || value.has_ipv6();
}

bool isRtpProfile(TransportProfile profile) { return (static_cast<u32>(profile) & ProfileMask::AnyRtp) != 0; }

bool isUsablePort(const orv::string& text) {
  u16 port = 0;
  return orv::network::parse_port(text, port);
}

// A "message" line over MSRP that is neither disabled nor a file transfer.
bool hasUsableTextMessageLine(const orv::sdp::session_description& description) {
  for (const auto& media : description.media) {
    const u32 bit = static_cast<u32>(parseTransportProfile(media->protocol));
    if (media->media.ref() != "message" || (bit & ProfileMask::Msrp) == 0 || !isUsablePort(media->port)) continue;
    if (!media->attributes.file.transfer_id.empty()) continue;
    return true;
  }
  return false;
}

bool isLoopback(const orv::network::address& value) {
  if (value.ipv4 != 0) return (value.ipv4 >> 24) == 127;
  for (i32 g = 0; g < 7; ++g) {
    if (value.ipv6[g] != 0) return false;
  }
  return value.ipv6[7] == 1;
}

orv::string interfaceLines(const orv::array<orv::network::interface_info>& interfaces) {
  orv::string text;
  return orv::network::format_interfaces(interfaces, text);
}

}  // namespace

void Session::installNetworkNotifiers() {
  preparationNotifier_.set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { someNetworkChanged(); })));
  networkChangeNotifier_.set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { networkParametersChanged(); })));
}

bool Session::theirDescriptionHasVideo() const {
  for (const auto& media : their_.media) {
    if (media->media.ref() == "video" && isRtpProfile(parseTransportProfile(media->protocol)) &&
        isUsablePort(media->port)) {
      return true;
    }
  }
  return false;
}

bool Session::textMessageDesired() const {
  if (!msrp_ || (desiredMedia_ & DesiredMedia::TextMessage) == 0) return false;
  return hasUsableTextMessageLine(their_) || hasUsableTextMessageLine(our_) || !messages_.sendQueue_.empty() ||
         !messages_.transferQueue_.empty();
}

// --- Building ---

void Session::createNetwork(MediaStream& stream, const orv::array<orv::network::interface_info>& interfaces) {
  std::unique_ptr<Private::SessionNetwork> made;
  if (const auto& factory = context_->networkFactory()) {
    Private::NetworkRequest request;
    request.session = this;
    request.stream = &stream;
    request.shared = stream.sharedState_;
    request.sessionShared = networkShared_.get();
    request.hints = hints_;
    request.interfaces = interfaces;
    request.mode = natMode_;
    request.servers = natServers_;
    made = factory->create(request);
  }
  stream.localCandidates_.clear();
  stream.ice_.localCandidates.clear();
  ice_->stream(stream).localCandidates.clear();
  setStreamNetwork(stream, std::move(made));
}

void Session::dropNetwork(MediaStream& stream) {
  stream.localCandidates_.clear();
  stream.ice_.localCandidates.clear();
  ice_->stream(stream).localCandidates.clear();
  setStreamNetwork(stream, nullptr);
}

void Session::initializeNetworks() {
  using Private::SessionNetwork;
  const bool audioWorking = audio_.network_ && audio_.network_->state() != SessionNetwork::Failed;
  const bool audioDesired = (desiredMedia_ & DesiredMedia::Audio) != 0;
  const bool videoWorking = video_.network_ && video_.network_->state() != SessionNetwork::Failed;
  const auto& types = settings_->PerNetworkType;
  const bool videoCodecs = !types.Wifi.Codecs.Video.empty() || !types.ThreeG.Codecs.Video.empty();
  const bool videoDesired =
      videoCodecs && ((desiredMedia_ & DesiredMedia::OutgoingVideo) != 0 ||
                      ((desiredMedia_ & DesiredMedia::IncomingVideo) != 0 && theirDescriptionHasVideo()));
  const bool textDesired = textMessageDesired();
  const bool textWorking =
      messages_.transport_ && messages_.transport_->state() != Msrp::Core::PrivateSession::State::Error;

  orv::array<orv::network::interface_info> interfaces;
  bool listed = false;
  auto build = [&](MediaStream& stream) {
    if (state_ == State::NotInTransaction) setState(State::PreparingOurOffer);
    if (!listed) selectFeasibleInterfaces(interfaces);
    listed = true;
    createNetwork(stream, interfaces);
  };
  const bool audioReset = audioDesired && !audioWorking;
  const bool videoReset = videoDesired && !videoWorking;
  const bool textReset = textDesired && !textWorking;
  if (audioReset) build(audio_);
  if (videoReset) build(video_);
  if (textReset) {
    if (state_ == State::NotInTransaction) setState(State::PreparingOurOffer);
    messages_.transport_.reset();
    textMessageCreateTransport();
  }
  if (audioReset) audioNetworkStateChanged();
  if (videoReset) videoNetworkStateChanged();
  if (textReset) textMessageStreamStateChanged();

  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message("Rtp::Session::initializeNetworks");
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Network for Audio", orv::format("Working: %{}, Desired: %{}, Was Reset: %{}",
                                                              audioWorking ? 1 : 0, audioDesired ? 1 : 0,
                                                              audioReset ? 1 : 0));
    log.set_string_attribute("Network for Video", orv::format("Working: %{}, Desired: %{}, Was Reset: %{}",
                                                              videoWorking ? 1 : 0, videoDesired ? 1 : 0,
                                                              videoReset ? 1 : 0));
  }
}

void Session::networkParametersChanged() {
  logOperation("Rtp::Session::networkParametersChanged");
  if (auto* communicator = context_->communicator()) communicator->nat64().detect();
  if (!networkChangeNotifier_.has_pending()) {
    networkChangeNotifier_.cancel_all();
    networkChangeNotifier_.set_pending(
        orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { networkParametersChanged(); })));
  }
  switch (state_) {
    case State::NotInitialized:
    case State::Error: return;
    case State::OurOfferChanged:
      // Rebuilding now would change the addresses of an offer that is out;
      // the rebuild follows their answer.
      pendingNetworkParametersChanged_ = true;
      return;
    case State::OurAnswerReady: setState(State::PreparingOurAnswer); break;
    case State::NotInTransaction: setState(State::PreparingOurOffer); break;
    default: break;
  }
  ice_->reset();
  dropNetwork(audio_);
  dropNetwork(video_);
  if (messages_.transport_) {
    const u64 now = nowMs();
    for (auto& entry : messages_.receiving_) entry.value->stopwatch().pause(now);
    for (auto& entry : messages_.transfers_) entry.value->stopwatch().pause(now);
    messages_.transport_.reset();
  }
  initializeNetworks();
  preparationNotifier_.post();
}

void Session::selectFeasibleInterfaces(orv::array<orv::network::interface_info>& out) {
  using orv::network::interface_flags;
  out.clear();
  auto* communicator = context_->communicator();
  if (communicator) {
    orv::array<orv::network::interface_info> all;
    communicator->detector().do_get_all_interfaces(all);
    for (const auto& each : all) {
      if ((each.flags & interface_flags::up) != 0 && (each.flags & interface_flags::loopback) == 0) out.push_back(each);
    }
    if (!communicator->interface_constraint().empty()) {
      orv::network::filter_interfaces_by_kind(communicator->interface_constraint(), out, {});
    }
  }
  const orv::network::address& local = hints_.local;
  if (hasNumericAddress(local)) {
    i32 found = out.size();
    for (i32 i = 0; i < out.size(); ++i) {
      const orv::network::address& candidate = out[i].address;
      if ((local.ipv4 != 0 && candidate.ipv4 == local.ipv4) ||
          (local.has_ipv6() && orv::network::equal_ipv6(candidate.ipv6, local.ipv6))) {
        found = i;
        break;
      }
    }
    orv::array<orv::network::interface_info> ordered;
    if (found < out.size()) {
      ordered.push_back(out[found]);
    } else {
      // The signalling address reaches the peer; offer it even when the
      // interface list does not know it (a VPN, a loopback peer).
      orv::network::interface_info& signalling = ordered.emplace_back();
      signalling.name = "Signaling";
      signalling.address = local;
      signalling.address.host_name = orv::string();
      signalling.address.port = 0;
      signalling.prefix_length = 32;
      signalling.flags = interface_flags::up | (isLoopback(local) ? interface_flags::loopback : 0);
    }
    for (i32 i = 0; i < out.size(); ++i) {
      if (i != found) ordered.push_back(out[i]);
    }
    out = std::move(ordered);
  }
  const Context::InterfaceRating rating = context_->interfaceRatingCallback();
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message(rating ? orv::string_const_ref("Rtp::Session::selectFeasibleInterfaces\nSelected feasible "
                                                      "network interfaces.\nNOTE: Using custom interface rating "
                                                      "function.")
                              : orv::string_const_ref("Rtp::Session::selectFeasibleInterfaces\nSelected feasible "
                                                      "network interfaces."));
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Signalling Channel Local Address", hints_.local.format());
    log.set_string_attribute("Signalling Channel Remote Address", hints_.remote.format());
    log.set_string_attribute(rating ? "Initial Feasible Network Interfaces" : "Feasible Network Interfaces",
                             interfaceLines(out));
  }
  if (rating) {
    rating(out, settings_->AccountId);
    if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
      log.append_message("Rtp::Session::selectFeasibleInterfaces");
      log.set_attribute("State", stateText(state_));
      log.set_string_attribute("Final Feasible Network Interfaces", interfaceLines(out));
    }
  }
}

// --- Networks report ---

void Session::audioNetworkStateChanged() {
  streamNetworkStateChanged(audio_, "Rtp::Session::audioNetworkStateChanged");
}

void Session::videoNetworkStateChanged() {
  streamNetworkStateChanged(video_, "Rtp::Session::videoNetworkStateChanged");
}

void Session::streamNetworkStateChanged(MediaStream& stream, orv::string_const_ref function) {
  Private::SessionNetwork* network = stream.network_.get();
  if (!network) return;
  MediaStream* target = &stream;
  network->setStateChangedMessage(orv::make_fun_message(ORV_HERE, orv::callback<void()>([this, target] {
    if (target == &audio_) audioNetworkStateChanged();
    else videoNetworkStateChanged();
  })));
  const u32 networkState = network->state();
  switch (state_) {
    case State::PreparingOurOffer:
    case State::PreparingOurAnswer:
      if (networkState == Private::SessionNetwork::Ready) {
        collectLocalCandidates(stream);
        if (stream.localCandidates_.empty()) dropNetwork(stream);
      } else if (networkState == Private::SessionNetwork::Failed) {
        dropNetwork(stream);
      } else {
        return;
      }
      preparationNotifier_.post();
      return;
    case State::OurOfferChanged:
    case State::OurAnswerReady:
    case State::NotInTransaction: {
      if (networkState != Private::SessionNetwork::Failed) return;
      const orv::error_stack errors = network->errors();
      if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
        log.append_message(function);
        log.set_attribute("State", stateText(state_));
        orv::string text;
        log.set_string_attribute("Error", errors.format(text));
      }
      networkFailedAfterDescription(errors);
      return;
    }
    default: return;
  }
}

void Session::collectLocalCandidates(MediaStream& stream) {
  stream.localCandidates_.clear();
  stream.network_->collectCandidates(stream.localCandidates_);
  orv::network::ice::eliminate_redundant_candidates(stream.localCandidates_);
  const orv::network::ice::default_candidate_merits merits;
  const i32 rtp = orv::network::ice::select_default_candidate(stream.localCandidates_.ref(), 1, merits);
  const i32 rtcp = orv::network::ice::select_default_candidate(stream.localCandidates_.ref(), 2, merits);
  if (rtp >= stream.localCandidates_.size() || rtcp >= stream.localCandidates_.size()) {
    // Without a default for both components the network cannot be put in a
    // description: it counts as having no candidates.
    stream.localCandidates_.clear();
    return;
  }
  stream.defaultRtp_ = stream.localCandidates_[rtp]->address;
  stream.defaultRtcp_ = stream.localCandidates_[rtcp]->address;
  for (const auto& candidate : stream.localCandidates_) {
    orv::network::ice::candidate_to_sdp(*candidate, stream.ice_.localCandidates.emplace_back());
  }
  // The agent pairs these with theirs when their description arrives.
  ice_->stream(stream).localCandidates = stream.localCandidates_;
}

void Session::networkFailedAfterDescription(const orv::error_stack& errors) {
  using Mode = Settings::KeyExchangeMode;
  bool required = false;
  for (const auto& entry : errors.entries()) {
    const orv::string_const_ref domain = entry.domain ? entry.domain->name() : orv::string_const_ref();
    if ((srtp().Dtls.Mode == Mode::Required && domain == "DTLS") ||
        (srtp().Zrtp.Mode == Mode::Required && domain == "ZRTP")) {
      required = true;
    }
  }
  if (!required) {
    // Any other failure: rebuild every network and renegotiate.
    networkChangeNotifier_.post();
    return;
  }
  // A required key exchange failed: continuing would mean media without
  // the protection the settings demand.
  if (state_ == State::Error) return;
  errors_.clear();
  for (const auto& entry : errors.entries()) {
    ErrorRecord record;
    record.domain = orv::string(entry.domain ? entry.domain->name() : orv::string_const_ref());
    record.code = static_cast<u32>(entry.code);
    record.message = entry.note;
    errors_.push_back(std::move(record));
  }
  setState(State::Error);
}

void Session::someNetworkChanged() {
  logOperation("Rtp::Session::someNetworkChanged");
  preparationNotifier_.set_pending(
      orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { someNetworkChanged(); })));
  for (MediaStream* stream : {&audio_, &video_}) {
    if (stream->network_ && !stream->localCandidates_.empty() &&
        stream->network_->state() == Private::SessionNetwork::Failed) {
      dropNetwork(*stream);
    }
  }
  using S = Msrp::Core::PrivateSession::State;
  if (messages_.transport_ && messages_.transport_->state() == S::Error) messages_.transport_.reset();
  for (MediaStream* stream : {&audio_, &video_}) {
    if (stream->network_ && stream->localCandidates_.empty()) return;
  }
  if (messages_.transport_ && messages_.transport_->state() == S::Initializing) return;
  if (!audio_.network_ && !video_.network_ && !messages_.transport_) {
    if (!noNetwork_) {
      noNetwork_ = true;
      noNetworkTimer_.post_after(
          orv::make_fun_message(ORV_HERE, orv::callback<void()>([this] { noNetworkTimeout(); })),
          settings_->MaxTimeToWaitForWorkingNetworkInMilliSeconds);
    }
    networkChangeNotifier_.post_pending_after(kRebuildDelayMs);
    return;
  }
  if (noNetwork_) {
    noNetwork_ = false;
    noNetworkTimer_.cancel_all();
  }
  if (state_ == State::PreparingOurOffer) finishOurOffer();
  else if (state_ == State::PreparingOurAnswer) finishOurAnswer();
}

void Session::noNetworkTimeout() {
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    log.append_message(orv::format("Rtp::Session::noNetworkTimeout\nThe network down condition exceeded the "
                                   "configured amount of time: %{} ms.\nReporting error.",
                                   settings_->MaxTimeToWaitForWorkingNetworkInMilliSeconds));
    log.set_attribute("State", stateText(state_));
  }
  addError("RTP", static_cast<u32>(ErrorCode::NoNetwork), "");
}

// --- NAT-traversal server names ---

void Session::resolveNatTraversalServers() {
  logOperation("Rtp::Session::resolveNatTraversalServers");
  if (natMode_ != Settings::NatTraversalMode::Disabled && !natServers_.empty()) {
    auto* communicator = context_->communicator();
    for (i32 i = natServers_.size() - 1; i >= 0; --i) {
      Private::NatServer& entry = natServers_.ref()[i];
      if (hasNumericAddress(entry.address)) continue;
      if (!entry.address.host_name.empty() && communicator) {
        const orv::string name = entry.address.host_name;
        auto question = [&] {
          auto made = orv::make_auto<orv::network::dns::request>();
          made->name = orv::stable_string(name.ref());
          return made;
        };
        dnsA_ = communicator->dns_query_a(question(),
                                          [this, i](orv::auto_ptr<orv::network::dns::request>,
                                                    orv::auto_ptr<orv::array<orv::network::dns::a::record>> found) {
                                            orv::network::address value;
                                            if (found && !found->empty()) value.ipv4 = (*found)[0].address;
                                            dnsQueryFinished(true, i, found && !found->empty(), value);
                                          });
        dnsAaaa_ = communicator->dns_query_aaaa(
            question(), [this, i](orv::auto_ptr<orv::network::dns::request>,
                                  orv::auto_ptr<orv::array<orv::network::dns::aaaa::record>> found) {
              orv::network::address value;
              if (found && !found->empty()) {
                for (i32 g = 0; g < 8; ++g) value.ipv6[g] = (*found)[0].address[g];
              }
              dnsQueryFinished(false, i, found && !found->empty(), value);
            });
        for (const bool ipv4 : {true, false}) {
          if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
            const bool started = ipv4 ? static_cast<bool>(dnsA_) : static_cast<bool>(dnsAaaa_);
            log.append_message(orv::format(
                "Rtp::Session::resolveNatTraversalServers\n%{}",
                started ? (ipv4 ? "Querying DNS A record..." : "Querying DNS AAAA record...")
                        : (ipv4 ? "Failed to initiate DNS A query." : "Failed to initiate DNS AAAA query.")));
            log.set_attribute("State", stateText(state_));
            log.set_string_attribute("Host Name", name);
          }
        }
        if (dnsA_ || dnsAaaa_) return;
      }
      natServers_.erase(i, 1);
    }
  }
  if (natServers_.empty()) natMode_ = Settings::NatTraversalMode::Disabled;
  networkParametersChanged();
}

void Session::dnsQueryFinished(bool ipv4, i32 index, bool found, const orv::network::address& value) {
  (ipv4 ? dnsA_ : dnsAaaa_).reset();
  if (index >= natServers_.size()) return;
  Private::NatServer& entry = natServers_.ref()[index];
  if (auto log = orv::incident::debug(ORV_HERE, tag_)) {
    const char* text = ipv4 ? (found ? "DNS A query finished." : "DNS A record is not available or unusable.")
                            : (found ? "DNS AAAA query finished." : "DNS AAAA record is not available or unusable.");
    log.append_message(
        orv::format("Rtp::Session::%{}\n%{}", ipv4 ? "dnsAQueryFinished" : "dnsAaaaQueryFinished", text));
    log.set_attribute("State", stateText(state_));
    log.set_string_attribute("Host Name", entry.address.host_name);
    if (found) log.set_string_attribute(ipv4 ? "IPv4 Address" : "IPv6 Address", value.ip_text());
  }
  if (found && ipv4) entry.address.ipv4 = value.ipv4;
  if (found && !ipv4) {
    for (i32 g = 0; g < 8; ++g) entry.address.ipv6[g] = value.ipv6[g];
  }
  // The second answer continues the walk.
  if (dnsA_ || dnsAaaa_) return;
  if (!hasNumericAddress(entry.address)) natServers_.erase(index, 1);
  resolveNatTraversalServers();
}

}  // namespace Rtp

// The session's ICE agent; see Rtp_SessionIceAgent.h.
#include "Rtp_SessionIceAgent.h"

#include "orv_check.h"
#include "orv_random_fortuna.h"

namespace Rtp {

namespace ice = orv::network::ice;

namespace {

u64 drawTieBreaker() {
  u8 bytes[8];
  orv::random::fill(orv::array_ref<u8>(bytes, 8));
  u64 value = 0;
  for (u8 b : bytes) value = value << 8 | b;
  return value;
}

}  // namespace

void Session::Ice::Stream::clear() {
  localCandidates.clear();
  remoteCandidates.clear();
  previousCheckList = ice::check_list();
  checkList = ice::check_list();
  previousValidList.clear();
  validList.clear();
  triggeredCheckQueue.clear();
  selectedRtp = PairRef();
  selectedRtcp = PairRef();
  needsUpdatedOffer = false;
}

Session::Ice::Ice(Session& session) : m_session(session), m_tieBreaker(drawTieBreaker()) {
  m_audio.media = &session.audio();
  m_video.media = &session.video();
  ice::generate_credentials(session.audio().ice().local);
  ice::generate_credentials(session.video().ice().local);
}

Session::Ice::~Ice() = default;

Session::Ice::ListState Session::Ice::state() const noexcept {
  bool anyRunning = false;
  bool anyCompleted = false;
  bool allFailed = true;
  for (const Stream* s : m_streams) {
    anyRunning |= s->checkList.state == ListState::running;
    anyCompleted |= s->checkList.state == ListState::completed;
    allFailed &= s->checkList.state == ListState::failed;
  }
  if (anyRunning) return ListState::running;
  if (!m_streams.empty() && allFailed) return ListState::failed;
  (void)anyCompleted;
  return ListState::completed;
}

Session::Ice::Stream& Session::Ice::stream(MediaStream& media) noexcept {
  return &media == m_video.media ? m_video : m_audio;
}

const Session::Ice::Stream& Session::Ice::stream(const MediaStream& media) const noexcept {
  return &media == m_video.media ? m_video : m_audio;
}

void Session::Ice::appendStream(Stream& stream) {
  // A fixed list of two: the audio and the video stream.
  if (m_streams.size() >= 2) orv::hidden::throw_capacity_too_large(ORV_HERE);
  m_streams.push_back(&stream);
}

void Session::Ice::setResultsHandler(orv::callback<void(MediaStream&)> handler) {
  m_resultsHandler = std::move(handler);
}

}  // namespace Rtp

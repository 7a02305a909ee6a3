// harness_media.h: the harness's audio I/O: PCMU in 20 ms frames from a
// μ-law file into the stream's payload sink, and received packets through
// the adaptive jitter buffer into a μ-law file, both driven by one software
// device clock.
//
// HarnessMedia owns the files, the jitter buffer, the counters and the
// clock thread. The clock starts with the first I/O session the stream
// makes and ticks every 20 ms (skewed by `clockPpm`): each tick takes the
// next frame of the input (sent when an I/O session holds a sink that is
// ready; the file position moves on either way, so the input's timeline is
// the clock's) and writes one frame to the output from the jitter buffer,
// μ-law silence (0xFF) while it buffers or conceals.
// The two device clocks never run at quite the same rate, so the buffer
// would fill or drain without end; like a playout device the clock follows
// the buffer's advice once it has held for kAdviceTicks pulls in a row: too
// long, it pulls a second frame and plays only one (dropped); too short,
// its next tick plays silence without pulling (inserted).
// HarnessMediaIo is what the RTP context makes I/O sessions with; each
// session hands its packets to HarnessMedia and lends it its payload sink
// while it lives.
// Thread: packets arrive on the socket thread, the clock runs on its own
//   thread, I/O sessions are made and dropped on the logic thread; one
//   mutex guards the buffer, the counters and the sink.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer.h"
#include "Rtp_MediaIo.h"
#include "Rtp_StreamSharedState.h"

namespace harness {

struct HarnessMediaOptions {
  std::vector<orv::u8> input;  // the whole μ-law input
  std::FILE* output = nullptr;  // borrowed; written from the first tick
  orv::u32 jitterMinMs = 40;
  orv::u32 jitterMaxMs = 500;
  double clockPpm = 0;
};

struct HarnessCounters {
  orv::u64 sent = 0, played = 0, concealed = 0, buffering = 0, late = 0, duplicated = 0, received = 0;
  orv::u64 unsent = 0;  // ticks after the first frame went out whose frame could not be sent
  orv::u64 dropped = 0, inserted = 0;  // frames skipped or silence added on the buffer's advice
  orv::i64 clockStartUs = 0;  // wall clock of the first tick; 0 before it
};

class HarnessMedia {
 public:
  HarnessMedia(HarnessMediaOptions options, Rtp::Private::StreamSharedState& stream);
  ~HarnessMedia();
  HarnessMedia(const HarnessMedia&) = delete;
  HarnessMedia& operator=(const HarnessMedia&) = delete;

  // Logic thread: an I/O session began (starts the clock the first time)
  // or ended.
  void attach(Rtp::Private::IPayloadSink* sink, const orv::array_map<orv::u32, orv::string>& accepted);
  void detach(Rtp::Private::IPayloadSink* sink);
  // Socket thread.
  void receive(const Rtp::Private::ReceivedRtpPacket& packet);
  // Stops the clock; the counters stay.
  void stop();
  HarnessCounters counters();
  // The loss rate of the XR VoIP metrics (0..1); 0 before any packet.
  double xrLossRate();

 private:
  void run();
  void tick(orv::u32 timestamp);
  void pull();
  void followAdvice(orv::u32 status);

  HarnessMediaOptions m_options;
  Rtp::Private::StreamSharedState& m_stream;
  std::mutex m_lock;  // guards everything below but the thread
  Rtp::Private::IPayloadSink* m_sink = nullptr;
  std::vector<orv::u32> m_pcmuPayloads;
  std::unique_ptr<Rtp::AdaptiveJitterBuffer> m_buffer;
  HarnessCounters m_counters;
  orv::u32 m_sourceSsrc = 0;
  bool m_haveSource = false;
  orv::u64 m_lastPulled = 0;  // extended sequence number of the last frame played or concealed
  bool m_pulledAny = false;
  orv::u32 m_advice = 0;      // the length advice of the last pulls
  orv::u32 m_adviceRun = 0;   // how many pulls in a row gave it
  bool m_insertNext = false;  // the next tick plays silence without pulling
  std::vector<orv::u64> m_seen;  // extended sequence numbers by slot (duplicates)
  std::vector<double> m_transit;  // the last 100 transit times (ms) for the delay estimate
  orv::u32 m_transitNext = 0;
  std::vector<orv::u8> m_frame;
  bool m_talking = false;  // clock thread only
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class HarnessMediaIo final : public Rtp::Private::MediaIo {
 public:
  explicit HarnessMediaIo(HarnessMedia& media) : m_media(media) {}
  // Null for anything but PCMU.
  std::unique_ptr<Rtp::Private::MediaIoSession> createSession(const Rtp::Private::MediaIoRequest& request) override;

 private:
  HarnessMedia& m_media;
};

}  // namespace harness

// Inside a viewer session: the transport as a session uses it (so that sessions can
// be tested without a network), what the picture pump shares with the control
// reader, and the pump itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "quic/quic.h"
#include "remote/inputcontrol.h"
#include "remote/options.h"
#include "tile/tile.h"
#include "tile/v2.h"

namespace vl::remote {

// The control stream: read by the handshake and then by the control reader, which
// also writes the receipts.
class controlStream : public ByteStream {
 public:
  virtual void SetReadDeadline(std::optional<TimePoint> t) = 0;
};

// One picture update's stream: written whole and closed, or reset when the update
// is no longer wanted.
class updateStream : public Writer {
 public:
  virtual Error Close() = 0;
  virtual void CancelWrite(uint64_t code) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> t) = 0;
};

// What a session needs of its connection beyond quic::Connection. Serve finds it on
// a quic::Conn through an adapter, or on the connection object itself (tests).
class sessionTransport {
 public:
  virtual ~sessionTransport() = default;
  // The stream the viewer opens first; waits under ctx.
  virtual Result<std::shared_ptr<controlStream>> acceptControl(const Context& ctx) = 0;
  // A new update stream, without waiting for the peer to allow one (quic's
  // ErrStreamLimit when it allows none now).
  virtual Result<std::shared_ptr<updateStream>> openUpdate() = 0;
  // The negotiated application protocol identifier.
  virtual std::string alpn() const = 0;
  // The viewer's certificate chain, DER, its own first; empty when it sent none.
  virtual std::vector<std::vector<uint8_t>> peerCertificates() const = 0;
  // fn runs once when the connection ends (at once if it has); quick, on any thread.
  virtual void onEnded(std::function<void()> fn) = 0;
  // The transport's view of the path; zeros where it has none (tests).
  virtual quic::Conn::PathStats path() const { return {}; }
};

// The session's view of a QUIC connection.
std::unique_ptr<sessionTransport> quicTransport(std::shared_ptr<quic::Conn> conn);

extern const Error ErrExpectedHello;  // "remote: expected hello"

// How long the handshake waits for the control stream and then for the hello.
inline constexpr Duration controlStreamWait = std::chrono::seconds(10);
inline constexpr Duration helloWait = std::chrono::seconds(10);

// Version 2: updates in flight at most, and the payload bytes in flight at most
// before another may go (each must fit its stream's receive window and leave the
// connection's to the stream the viewer reads: quic::Options).
inline constexpr int MaxPipeline = 4;
// How long after a key, click or text has been applied the capture that shows its
// answer is made: what an application takes to redraw for it.
inline constexpr Duration InputSettle = std::chrono::milliseconds(3);
inline constexpr size_t pipelineBytes = 512u << 10;
inline constexpr int64_t MinUpdateBudget = 16 << 10;

// Every update may travel at this many bytes per second before it counts as overdue
// (on top of AckTimeout): 4 µs per payload byte.
inline constexpr int64_t updateBytesPerSecond = 250000;

// Whether a screen of w by h pixels fits the picture header.

// What the pump shares with the control reader and with whoever ends the session.
// The pump waits on cv under mu for the first of: a wake token, the reader's end,
// the connection's end (and the context's end, the timer, through its clock). The
// reader stores acks and the time of the last input without waiting for anything.
struct pumpShared {
  std::mutex mu;
  std::condition_variable_any cv;
  bool wake = false;        // guarded by mu: input arrived; one token absorbs the next
  bool readerDone = false;  // guarded by mu
  Error readerErr;          // guarded by mu: why the reader stopped
  bool connEnded = false;   // guarded by mu

  static constexpr int64_t noInput = INT64_MIN;
  std::atomic<uint32_t> acked{0};  // seq of the last ack; 0 before any
  // The session clock's reading (ns since its epoch) when that ack arrived, stored
  // before the seq; 0 before any.
  std::atomic<int64_t> ackedAt{0};
  // The session clock's reading (ns since its epoch) at the last input or text.
  std::atomic<int64_t> lastInput{noInput};
  // When the capture that answers the last key, click or text should be made (ns
  // since the session clock's epoch); 0: none asked for.
  std::atomic<int64_t> promptAt{0};

  // Sets one of the flags above under mu and wakes the pump.
  void post(bool pumpShared::*flag);
  void readerStopped(Error err);
};

// Chooses how hard the pump's encoder works, from two times of each acknowledged
// update: making it (capture, comparison and encoding) and waiting for its ack
// (from the start of its write). An ack that takes much longer than the making
// means the link or the viewer holds the pictures back, and fewer bytes are worth
// more time; an ack that comes back within the making means the host's own work
// is the limit, and the fastest effort lets it make more. One step at a time,
// after a few updates that agree, with a band between the two thresholds in which
// the effort stays, so that it does not swing back and forth.
class effortChooser {
 public:
  // With fixed set the effort never changes.
  explicit effortChooser(std::optional<tile::Effort> fixed);

  void observe(Duration make, Duration ack);
  tile::Effort effort() const { return effort_; }

  // A step up when the ack took more than upRatio times the making, a step down
  // when it took less than the making, each after agreeing updates in a row. With
  // host and viewer on one machine, where its CPU is the limit, single acks reach
  // two or three times the making while the viewer waits for a core (one in ten
  // above 2.5, one in twenty above 3 in a measured run), but not three in a row;
  // behind a link of 100 Mbit/s they took three to ten times the making, on the
  // same loaded machine.
  static constexpr int upRatio = 3;
  static constexpr int agreeing = 3;

 private:
  bool fixed_ = false;
  tile::Effort effort_ = tile::Effort::Fastest;
  int ups_ = 0, downs_ = 0;  // agreeing updates so far
};

// The picture pump of one session: captures at a paced rate, finds the changed
// tiles and sends them as picture updates, one unacknowledged at a time; follows
// the screen set-up and rides out captures that fail for a while.
class picturePump {
 public:
  struct Env {
    Context ctx;
    TimeSource* clock = nullptr;
    std::shared_ptr<pumpShared> shared;
    tile::Source* source = nullptr;
    tile::Refresher* refresher = nullptr;  // the source's, or null
    sessionTransport* transport = nullptr;
    const quic::Connection* conn = nullptr;  // tells a reader stopped by the end of the connection
    sessionInputState* input = nullptr;      // null without an InputController
    const Options* opts = nullptr;           // completed by withDefaults
    int version = 1;                         // the negotiated protocol version
  };

  // w by h: the screen size the handshake announced.
  picturePump(Env env, int w, int h);
  picturePump(const picturePump&) = delete;
  picturePump& operator=(const picturePump&) = delete;

  // Runs until the session ends; the result is Serve's (empty: the viewer went away
  // cleanly).
  Error Run();

  // Run in steps, for tests: Start sets up; Turn waits for the first event and
  // handles it, and returns the session's result once it has ended.
  void Start();
  std::optional<Error> Turn();

  int Rate() const { return rate_; }
  TimePoint NextTick() const { return nextTick_; }
  uint32_t Seq() const { return seq_; }
  bool InFlight() const { return flight_.live || !more_.empty(); }
  uint32_t FlightSeq() const { return flight_.seq; }
  // Version 2: updates unacknowledged now, and how many may be.
  size_t Unacknowledged() const { return (flight_.live ? 1 : 0) + more_.size(); }
  int Depth() const { return depth_; }
  size_t Pending() const { return pendingCount_; }
  tile::Effort CurrentEffort() const { return chooser_.effort(); }
  // Version 2: tiles the viewer holds lossy, and the quality of the next lossy ones.
  size_t LossyTiles() const { return static_cast<size_t>(std::count(lossy_.begin(), lossy_.end(), 1)); }
  int Quality() const { return quality_; }
  int Width() const { return frame_.W; }
  int Height() const { return frame_.H; }

 private:
  struct flight {
    bool live = false;
    Duration timeout{0};
    uint32_t seq = 0;
    std::vector<int> idxs;  // ascending
    std::shared_ptr<updateStream> st;
    TimePoint sentAt;
    Duration made{0};    // from the start of its capture to its payload
    TimePoint writeAt;   // the start of its write
    size_t bytes = 0;    // payload
  };

  TimePoint now() const { return env_.clock->Now(); }
  int evaluate(TimePoint now);
  static Duration period(int rate);
  void restartTimer(TimePoint now) { nextTick_ = now + period(rate_); }
  // One pass from the held-input check to the update sent (or not).
  Error pass();
  Error sourceChanged();
  void sizeTo(int w, int h);
  void addPending(int i);
  void dropFlight(bool reset);
  void acknowledged();
  void report(const Error& e) const;
  // Writes an update (header room first) on a new stream and puts it in flight
  // with sending_ as its tiles; false when no stream could take it now.
  bool send(std::span<uint8_t> block, Duration made);
  // Version 2 from the comparison on: copies, lossy tiles in motion, refinement.
  Error passV2(TimePoint grabAt);
  // Version 2: retires acknowledged updates, resets overdue ones; true when
  // another update may go out now.
  bool pipelineRoom();
  // Version 2: how many updates may be unacknowledged, from the link's estimate.
  void chooseDepth();
  // Version 2: the bytes an update with lossy tiles aims to stay under.
  int64_t updateBudget() const;

  Env env_;
  tile::Frame frame_;    // what the next capture fills; the latest picture is the differ's
  tile::Differ differ_;
  tile::Encoder encoder_;
  effortChooser chooser_;
  std::vector<int> changed_;       // what the last Diff listed
  std::vector<uint8_t> pending_;   // per tile: changed and not yet sent
  size_t pendingCount_ = 0;
  std::vector<int> sending_;       // the pending tiles of the update being made
  flight flight_;
  uint32_t seq_ = 0;
  int base_ = 0;
  int rate_ = 0;
  TimePoint nextTick_;
  TimePoint lastSent_;
  std::optional<TimePoint> pausedSince_;
  std::optional<TimePoint> lastRefresh_;

  // Version 2. Per tile: the last captures' changes (bit 0 the latest), when it
  // last changed, whether the viewer holds it lossy, whether it may serve as a
  // copy's source now. viewerValid_ says the viewer's picture is the one frame_
  // holds after a comparison, on every tile that is neither pending nor lossy.
  tile::EncoderV2 encoderV2_;
  tile::CopyFinder finder_;
  std::vector<uint8_t> hist_;
  std::vector<TimePoint> lastChange_;
  std::vector<uint8_t> lossy_;
  std::vector<uint8_t> usable_;
  std::vector<tile::Copy> copies_;
  std::vector<int> exact_, lossyList_;
  bool viewerValid_ = false;
  int quality_ = 0;
  bool smearHard_ = false;  // hard-edged tiles go lossy too
  // Updates in flight, oldest first, and tile lists of retired ones to reuse.
  std::deque<flight> more_;
  std::vector<std::vector<int>> spareIdxs_;
  int depth_ = 1;
  double avgUpdate_ = 0;  // bytes, smoothed
};

}  // namespace vl::remote

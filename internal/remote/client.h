// The viewer side of a connection: dial a host and check its certificate against a
// pinned fingerprint (or a first-use record), say hello, receive and acknowledge
// picture updates, report receipts, send input and text through a bounded queue,
// and (version 2) share the clipboard's text both ways.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proto/proto.h"
#include "quic/quic.h"
#include "remote/clip.h"
#include "remote/codec.h"
#include "tile/tile.h"
#include "trust/trust.h"

namespace vl::remote {

// What a viewer says about itself and how it checks the host.
struct DialOptions {
  trust::Certificate Certificate;  // presented as the client certificate
  std::string Password;            // pairing code or host password; may be empty
  std::string Name;                // empty: the computer's name
  bool ForceV0 = false;            // offer only protocol version 0
  int MaxVersion = HighestVersion; // the highest protocol version to offer
  bool WantCursor = false;         // ask the host to draw the pointer
  bool WantClipboard = false;      // version 2: ask for the clipboard both ways
  // The expected host fingerprint, in any NormalizeFingerprint form. With known
  // hosts as well, a host that presents it is kept as the address's host from then
  // on, replacing what was kept: this is how a person accepts a changed identity.
  std::string Fingerprint;
  // Sees the fingerprint the host presented, whether or not it passed the check
  // (so a caller can show a person the one it refused). Runs on the transport's
  // thread during the handshake: it must be quick and must not dial.
  std::function<void(std::string_view fingerprint)> OnHostFingerprint;
};

// What the host said about itself in its welcome (all zero for version 0).
struct HostInfo {
  int Version = 0;
  proto::Caps Caps;
  int W = 0;
  int H = 0;
  std::string Name;
};

// The 64 lower-case hex digits of a fingerprint written with upper case, colons or
// white space; false when the text is anything else.
std::pair<std::string, bool> NormalizeFingerprint(std::string_view text);

// A random first op id for a viewer whose identity lasts from one run to the next:
// the host drops an op id it has seen from that device before, so each run starts
// somewhere new. Non-zero, with room for `room` ids after it.
uint64_t RandomOpBase(uint64_t room);

// Errors whose texts callers and tests rely on.
extern const Error ErrClientClosed;  // "remote: the connection is closed"
// The causes of a dial refused by this side's check of the host: it presented
// another fingerprint than the expected or the kept one; or, with no fingerprint
// kept for the address, first sight was not to be trusted (trust::KnownHosts).
extern const Error ErrHostChanged;      // "remote: host identity changed"
extern const Error ErrHostUnconfirmed;  // "remote: host identity not confirmed"

using PictureFn = std::function<void(const tile::Frame&, const std::vector<tile::Rect>&)>;
using ReceiptFn = std::function<void(uint64_t opID, uint8_t status)>;
// A clipboard text from the host (valid to use), or why one was refused.
using ClipboardFn = std::function<void(Result<std::string> text)>;

class Client;

// Dials address ("host:port") and says hello. hosts, which may be null, checks the
// host when opts.Fingerprint is empty (a host met for the first time is kept
// there) and keeps opts.Fingerprint otherwise. ctx bounds the connection set-up
// only.
Result<std::shared_ptr<Client>> DialWith(const Context& ctx, std::string_view address,
                                         std::shared_ptr<trust::KnownHosts> hosts,
                                         const DialOptions& opts);
// DialWith with transport settings of the caller's choosing (tests shorten them).
Result<std::shared_ptr<Client>> dialWith(const Context& ctx, std::string_view address,
                                         std::shared_ptr<trust::KnownHosts> hosts,
                                         const DialOptions& opts, const quic::Options& qopts);

// The queue of control messages waiting for the writer task.
class outbox {
 public:
  struct outMsg {
    bool move = false;  // a pointer move a later move may replace
    std::function<Error(Writer&)> write;
  };
  static constexpr size_t kCap = 1024;

  // Queues m (see the rules in the .cpp); the recorded failure once there is one.
  Error push(outMsg m);
  // Takes every queued entry, oldest first.
  std::deque<outMsg> take();
  // One queued entry has been written.
  void written();
  // Records err as the failure unless one is recorded; empties the queue.
  void fail(Error err);
  Error err() const;
  // Waits until everything queued was written (success), a failure is recorded, or
  // limit passes ("remote: input is still waiting to be sent").
  Error flush(Duration limit);
  // Wakes the writer without an entry (it has something else to write).
  void poke();
  // Waits until an entry is queued or ctx ends; false when ctx ended first.
  bool waitWake(const Context& ctx);
  size_t queued() const;
  int64_t pending() const;

  Duration writeTimeout = std::chrono::seconds(10);

 private:
  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool wake = false;  // a signal of capacity 1
  std::deque<outMsg> q;
  int64_t pending_ = 0;
  Error err_;
};

// One viewer connection. DialWith makes it; Run receives; SendInput and SendText
// queue from any task; Close ends it and returns only after every task the client
// started has ended (so no callback runs and no ack is written after it).
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Version() const { return cd->version(); }
  Error SendInput(uint64_t opID, uint8_t kind, int32_t x, int32_t y, int32_t arg);
  Error SendText(uint64_t opID, std::string_view text);
  // Version 2, when the welcome granted it: offers text (CR LF turned into LF) as
  // this viewer's clipboard text. It goes in pieces between the other messages, and
  // a newer text replaces what is left of it; the text the host holds already (it
  // came from there, or went there last) does not go again. Errors: the host does
  // not take this viewer's clipboard, or clipboard::Check's.
  Error SendClipboard(std::string_view text);
  // Where the host's clipboard texts go; set before Run. It runs on the control
  // task, under the same rules as the receipt callback.
  void OnClipboard(ClipboardFn fn) { onClip_ = std::move(fn); }
  // Receives until something fails and returns that failure. onPicture is required
  // and runs on the picture task, onReceipt (may be empty) on the control task.
  // Neither may call Close or drop the last reference to the client: that stops
  // the process.
  Error Run(const Context& ctx, PictureFn onPicture, ReceiptFn onReceipt);
  void Close();
  // Close's orderly part alone: what is queued is sent (for at most 300 ms), the
  // host sees the control stream end and closes, then the connection is closed.
  // It does not wait for the client's tasks, so any task may call it, one of the
  // client's own included: it is for a process that has to end at once (its
  // window's display is gone) and should leave the host in order.
  void Hangup();

  // How the connection ended; kind None while it lives.
  quic::CloseCause Cause() const { return conn->Cause(); }

  // The host information once the welcome came (at once for version 0).
  std::optional<HostInfo> Host() const;
  // Waits for the welcome until ctx ends or until passes; true once it came.
  bool WaitHost(const Context& ctx, std::optional<TimePoint> until = std::nullopt) const;
  // assumed | (the host's caps when known).
  proto::Caps EffectiveCaps() const;
  void Assume(proto::Caps c) { assumed.fetch_or(c.bits); }

  // Version 2: how many tiles of the picture last shown are not yet exact (lossy
  // pixels of a picture in motion, which the host refines once it stands still).
  size_t LossyTiles() const { return lossyTiles_.load(); }
  // Payload bytes of every update shown so far.
  uint64_t UpdateBytes() const { return updateBytes_.load(); }

  // Limits; tests shorten them before Run.
  size_t maxFrame = 138412032;
  Duration stall = std::chrono::seconds(15);

 private:
  friend Result<std::shared_ptr<Client>> dialWith(const Context&, std::string_view,
                                                  std::shared_ptr<trust::KnownHosts>,
                                                  const DialOptions&, const quic::Options&);
  Client() = default;

  void start();
  void writerTask();
  Error writeCtrl(const std::function<Error(Writer&)>& write);
  Error readControl(const ReceiptFn& onReceipt);
  void takeClip(proto::ClipPiece&& p);
  Error receivePictures(const Context& ctx, const PictureFn& onPicture);
  void setHost(HostInfo h);
  void stopIfOnOwnTask();
  void joinTasks();

  std::shared_ptr<quic::Conn> conn;
  std::shared_ptr<quic::Stream> ctrl;
  std::mutex wmu;
  const codec* cd = nullptr;
  outbox out;
  std::atomic<bool> closing{false};
  Signal welcome;
  HostInfo host;
  std::mutex hostOnce;
  bool hostSet = false;  // guarded by hostOnce
  std::atomic<uint64_t> assumed{0};
  std::atomic<size_t> lossyTiles_{0};
  std::atomic<uint64_t> updateBytes_{0};
  // The clipboard: the text going to the host (the writer's), the one coming from
  // it (the control task's).
  clipSender clipOut_;
  clipReceiver clipIn_;
  ClipboardFn onClip_;
  bool clipRefusedTold_ = false;

  Context connCtx;  // ends with the connection
  Canceler connEnd;
  std::mutex tmu;   // guards tasks and closed
  std::vector<std::thread> tasks;
  bool closed = false;
  bool ran = false;
};

}  // namespace vl::remote

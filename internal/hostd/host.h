// The host supervisor: owns the identity, the paired devices, the admission policy
// and the listener, serves every viewer connection through the session server with
// one active viewer at a time, carries out the controller's commands and reports
// what happens as events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/stream.h"
#include "clipboard/clipboard.h"
#include "hostd/admission.h"
#include "hostd/command.h"
#include "hostd/emitter.h"
#include "hostd/event.h"
#include "input/dedup.h"
#include "input/input.h"
#include "logsink/logsink.h"
#include "quic/quic.h"
#include "remote/inputcontrol.h"
#include "remote/options.h"
#include "remote/session.h"
#include "synth/synth.h"
#include "tile/tile.h"
#include "trust/trust.h"

namespace vl::hostd {

// The default base rate (MaxFPS in command.h is the highest).
inline constexpr int DefaultFPS = 10;
// Connections in their handshake: in all, and from one source address.
inline constexpr int GateTotal = 16;
inline constexpr int GatePerSource = 4;
// Longest command line, in bytes (a dropped carriage return not counted).
inline constexpr size_t MaxCommandLine = 65536;
// How long a stop waits for the sessions to end before it goes on without them.
inline constexpr Duration StopWait = std::chrono::seconds(3);

// Application close codes the host itself uses.
inline constexpr uint64_t CloseStopped = 0;     // "host stopped"
inline constexpr uint64_t CloseReplaced = 3;    // "replaced by a new viewer"
inline constexpr uint64_t CloseRevoked = 5;     // "removed from the paired devices"
inline constexpr uint64_t CloseUnverified = 7;  // "the host now requires verification"

// What the supervisor shares with viewers: a screen source and an input sink with
// their description. Whoever builds it owns the source and the sink; the host
// borrows them and calls Close once when it has stopped.
struct Backend {
  std::shared_ptr<tile::Source> Source;
  std::shared_ptr<input::Injector> Injector;
  std::string Name;        // the display's name, "display" in events
  int W = 0, H = 0;        // screen size in pixels
  int DPI = 0;
  std::string SourceKind;  // "gdi" or "pattern"
  std::string InputKind;   // "sendinput" or "log"
  bool TestMode = false;
  // The session server saw the source change size or place. May be empty.
  std::function<void(int w, int h)> Retarget;
  // Releases the source. May be empty.
  std::function<void()> Close;
  // Asks to be told when the desktop is gone for good (its display server ended):
  // the function given is called at most once, from any task, and never after
  // Close has returned. The host then stops. May be empty.
  std::function<void(std::function<void(Error)>)> Watch;
  // Lets go of what the injector holds on the desktop (keys, buttons) without
  // waiting on it, for a process that must exit before the stop has finished; may
  // run while sessions still use the backend, and more than once. May be empty.
  std::function<void()> Release;
  // The desktop's clipboard (closed by Close, when it needs closing). Null: the
  // host shares none.
  std::shared_ptr<clipboard::Clipboard> Clipboard;
};

// The synthetic backend of test mode, its logged-input sink and its logged
// clipboard.
struct PatternBackendResult {
  Backend backend;
  std::shared_ptr<logsink::Sink> sink;
  std::shared_ptr<logsink::Clipboard> clipboard;
};
Result<PatternBackendResult> PatternBackend(synth::Scene scene, int w, int h,
                                            std::shared_ptr<Logger> log);

struct Config {
  std::string Listen;    // UDP "host:port"
  std::string StateDir;  // required
  int FPS = 0;           // below 1: DefaultFPS; above MaxFPS: MaxFPS
  int Boost = 0;         // used only when above FPS (after clamping); at most MaxFPS
  int Idle = 0;          // idle rate for the session server; 0 for none
  Duration IdleAfter{0};
  int LossyQuality = 0;     // version 2: highest JPEG quality of tiles in motion; <0 none
  int64_t UpdateBudget = 0; // version 2: bytes an update aims to stay under
  bool NoAuth = false;
  bool AllowWinL = false;
  // Version 2: the ways the backend's clipboard crosses (none without one).
  remote::ClipShare Clipboard;
  std::string Version;
  ::vl::hostd::Backend Backend;
  std::shared_ptr<Logger> Log;  // null: lines are discarded
  // Bounds the stop's wait, paces refusals and times the end of a pairing window
  // for the log; null: RealTime().
  TimeSource* Time = nullptr;
  trust::WallClock WallNow;     // the admission policy's clock; null: the system's
};

// How the host serves one accepted connection and learns the viewer's
// fingerprint: the session server and the TLS certificate unless a test puts
// fakes in their place.
struct ConnServer {
  std::function<Error(const Context&, std::shared_ptr<remote::Conn>, std::shared_ptr<tile::Source>,
                      std::shared_ptr<input::Injector>, std::shared_ptr<input::Dedup>,
                      remote::Options)>
      serve;
  std::function<std::string(const remote::Conn&)> fingerprint;
};

// The first certificate the viewer presented, as a fingerprint; empty when it
// presented none (or the connection is not a QUIC one).
std::string peerFingerprint(const remote::Conn& conn);

// The "reason" and "message" of a "disconnected" event, from the cause with which
// the connection ended and the session server's error.
std::pair<std::string, std::string> disconnectReason(const quic::CloseCause& cause, const Error& err);

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Builds the host and binds the listen address; emits nothing but the warning
  // about a damaged paired-devices file. The emitter is borrowed for the host's life.
  static Result<std::shared_ptr<Host>> New(std::shared_ptr<Emitter> em, Config cfg,
                                           ConnServer server = {});
  // Stops the host (as its run context ending would) and waits for it.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The first call makes the run context as a child of ctx, emits "ready" and the
  // start-up warnings and starts accepting; later calls do nothing.
  void Start(const Context& ctx);
  // Records the reason unless one is recorded, and ends the run context. Safe from
  // any task, any number of times; before Start it only records the reason.
  void Stop(std::string_view reason);
  // Blocks until the host has stopped; false when until passed or ctx ended first.
  bool Wait(std::optional<TimePoint> until = std::nullopt, const Context& ctx = Context()) const;
  bool Stopped() const { return stopped_.Fired(); }
  // Why the backend ended the host ("backend-lost"), or no error when something
  // else stopped it.
  Error Failure() const;
  // The listener's address with the real port.
  std::string Addr() const;
  const std::string& Identity() const { return identity_; }

  // Carries out one controller command line and emits its answer. Once the host
  // is stopping, lines are ignored: "stopped" is the last event, and a stopping
  // host opens no pairing window.
  void Handle(std::string_view line);

  // Module-internal, open to the module's tests.
  Event ready() const;
  Event status() const;
  void fail(std::string_view id, std::string_view code, std::string message);
  // The backend is gone: the host stops with "backend-lost", and err becomes its
  // Failure unless a stop was already asked for.
  void lose(Error err);
  // The answer to a command line longer than MaxCommandLine, unless the host is stopping.
  void refuseLongLine();
  trust::CheckResult check(std::string_view fingerprint, std::string_view address,
                           std::string_view offered);
  bool kick(std::string_view fingerprint, uint64_t code, std::string_view reason);
  // The listener's word on a new client before its handshake (preAdmission).
  quic::Admission admit(std::string_view address, bool validated) {
    return admission_->admit(address, validated);
  }
  int captureFPS() const;
  // Serves conn in a task of its own; the host waits for that task when it stops,
  // at most StopWait, and the task keeps the host alive until it ends.
  void startServe(std::shared_ptr<remote::Conn> conn);
  uint64_t frames() const { return frames_.load(); }
  uint64_t inputs() const { return inputs_.load(); }
  trust::Policy& policy() { return *policy_; }
  trust::Store& store() { return *store_; }
  const Config& config() const { return cfg_; }
  remote::Boost* boost() const { return boost_.get(); }

 private:
  Host() = default;
  void run();
  void serve(std::shared_ptr<remote::Conn> conn);
  // Nothing is emitted after "stopped", not even by a session that outlived the
  // stop's wait.
  void emit(const Event& ev) const;
  void emitStopped(const Event& ev) const;
  bool takesCommandsLocked() const;  // handleMu_ held
  // The pairing window as the controller opens and cancels it (handleMu_ held).
  void openPairing(std::string code, Duration d);
  void cancelPairing();
  // Logs that the window numbered gen ran out, when it reaches until still the
  // current one and the host is not stopping by then.
  void awaitPairingEnd(uint64_t gen, TimePoint until);
  // Ends the waiter of the open window without a word (handleMu_ held).
  void endPairingWaiter();
  TimeSource& time() const { return cfg_.Time ? *cfg_.Time : RealTime(); }

  Config cfg_;
  std::shared_ptr<Emitter> em_;
  std::shared_ptr<Logger> log_;
  ConnServer server_;
  trust::Certificate id_;
  std::string identity_;
  std::shared_ptr<trust::Policy> policy_;
  std::shared_ptr<trust::Store> store_;
  std::shared_ptr<remote::Sessions> sessions_;
  std::shared_ptr<remote::InputController> input_;
  std::shared_ptr<remote::Gate> gate_;
  std::shared_ptr<input::Dedup> dedup_;
  std::shared_ptr<preAdmission> admission_;  // shared with the listener
  std::shared_ptr<quic::Listener> ln_;
  std::shared_ptr<remote::Boost> boost_;
  // The backend's clipboard when the host shares it some way, and those ways.
  std::shared_ptr<clipboard::Clipboard> clipboard_;
  remote::ClipShare clipShare_;
  TimePoint started_;
  std::atomic<int32_t> fps_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> inputs_{0};

  mutable std::mutex mu_;
  std::shared_ptr<remote::Conn> active_;  // guarded by mu_
  std::string controller_;                // guarded by mu_
  std::string ctrlFP_;                    // guarded by mu_
  std::string stopReason_;                // guarded by mu_
  Error failure_;                         // guarded by mu_
  // Every connection being served, so that stopping can end them all and wait.
  std::map<const remote::Conn*, std::shared_ptr<remote::Conn>> conns_;  // guarded by mu_
  int serving_ = 0;        // serve tasks still running; guarded by mu_
  bool stopping_ = false;  // no new serve task starts; guarded by mu_
  std::condition_variable_any servedCv_;
  // Serialises Handle against the start of the stop, so that a command either
  // completes before it or is not carried out.
  std::mutex handleMu_;
  bool closing_ = false;  // guarded by handleMu_
  std::atomic<bool> stopAsked_{false};
  mutable std::mutex emitMu_;
  mutable bool emittedStopped_ = false;  // guarded by emitMu_

  // A person at a console host learns from the log when the window closes. The
  // policy says nothing when its window's time runs out, so a waiter watches each
  // window the controller opens; every open, cancel and close by the policy
  // numbers the window anew, and a waiter that reaches its window's end with its
  // number still current is the one to say so. The policy's own closes are
  // logged under pairMu_ too, so the two can never both claim the same window.
  std::mutex pairMu_;
  std::condition_variable_any pairCv_;
  uint64_t pairGen_ = 0;     // guarded by pairMu_
  bool pairQuit_ = false;    // guarded by pairMu_
  std::thread pairWaiter_;   // guarded by handleMu_; at most one runs at a time

  std::once_flag startOnce_;
  std::atomic<bool> startedRun_{false};
  Canceler cancel_;
  Context runCtx_;
  Signal stopped_;
  std::jthread runner_;
};

// Reads command lines from r, handing each to the host's Handle, until the input
// ends (then it stops the host with "controller-closed") or the host stops (lines
// after that are not handled: "stopped" is the host's last word). A reader blocked
// on an input that stays open must not keep the host alive, so it holds the host
// weakly and ends once the host is gone.
void ReadCommands(Reader& r, std::weak_ptr<Host> host);

// One line from a buffered reader: the bytes before the line feed without one
// carriage return right before it; tooLong when it held more than max bytes (its
// bytes are then dropped); err set after the end of input or a read error.
class lineReader {
 public:
  explicit lineReader(Reader& r) : r_(r) {}
  struct Line {
    std::string bytes;
    bool tooLong = false;
    Error err;
  };
  Line readLine(size_t max);

 private:
  Reader& r_;
  uint8_t buf_[4096];
  size_t off_ = 0, len_ = 0;
};

}  // namespace vl::hostd

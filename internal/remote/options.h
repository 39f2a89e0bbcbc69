// How the host configures every viewer session: the session options with their
// defaults, what a session reports about its viewer, and the two host-wide admission
// limits all sessions share (the gate for connections still being admitted, and the
// registry of live sessions).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "proto/proto.h"
#include "quic/quic.h"
#include "tile/tile.h"
#include "trust/trust.h"

namespace vl::clipboard {
class Clipboard;
}

namespace vl::remote {

class InputController;

// Which ways the clipboard's text crosses (protocol version 2).
struct ClipShare {
  bool ToViewer = false;    // the host's text goes to the viewer
  bool FromViewer = false;  // the viewer's text becomes the host's
  friend bool operator==(const ClipShare&, const ClipShare&) = default;
};
// "both", "to-viewer", "from-viewer" or "none"; anything else is an error that
// lists them.
Result<ClipShare> ParseClipShare(std::string_view name);
// The name ParseClipShare reads back.
std::string_view ClipShareName(ClipShare s);

// A connection as the admission code sees it: the transport's own small interface,
// so everything here can be tested with a fake instead of a network.
using Conn = quic::Connection;

// Defaults of Options; a session fills them in for values that are not set.
inline constexpr int DefaultFPS = 10;
inline constexpr int MaxFPS = 120;
inline constexpr Duration DefaultIdleAfter = std::chrono::seconds(3);
inline constexpr Duration DefaultAckTimeout = std::chrono::seconds(1);
inline constexpr Duration DefaultRefreshEvery = std::chrono::seconds(1);
inline constexpr Duration DefaultGrabRetryFor = std::chrono::seconds(60);
inline constexpr Duration DefaultHeldInputIdle = std::chrono::seconds(20);
// Version 2's lossy tiles: the JPEG quality of a picture in motion, the least the
// budget may push it to, how long a lossy tile must stay still before its exact
// pixels follow, and the bytes an update may take before the quality steps down.
inline constexpr int DefaultLossyQuality = 70;
inline constexpr int MinLossyQuality = 20;
inline constexpr Duration DefaultRefineAfter = std::chrono::milliseconds(250);
inline constexpr int64_t DefaultUpdateBudget = 160 << 10;

// What a session learns about its admitted viewer.
struct PeerInfo {
  int Version = 0;     // negotiated protocol version
  std::string Name;    // the hello's name; empty in version 0
  proto::Caps Caps;    // the hello's capabilities; none in version 0
};

class Gate;
class Sessions;

// Settings and callbacks of a viewer session. A session works on its own copy,
// completed by withDefaults, and never changes it afterwards; the callbacks run in
// the session's tasks. Durations and rates of zero or less ask for the default;
// callbacks that are not set are skipped.
struct Options {
  // Base picture rate per second: below 1 becomes DefaultFPS, above MaxFPS MaxFPS.
  int FPS = 0;
  // Asked whenever the rate is evaluated; a positive answer replaces the base rate.
  std::function<int()> FPSFn;
  // Rate while idle; 0 or less: no idle rate.
  int IdleFPS = 0;
  // Quiet time before the idle rate applies.
  Duration IdleAfter{0};
  // Extra wait for an update's ack beyond its travel time.
  Duration AckTimeout{0};
  // The admission decision for (fingerprint, remote address, hello password). Not
  // set: every viewer is refused.
  std::function<trust::CheckResult(std::string_view fingerprint, std::string_view address,
                                   std::string_view password)>
      Check;
  // The viewer was admitted. With an InputController it runs under the controller's
  // lock, so it must not call back into the controller.
  std::function<void()> OnAuthed;
  // A problem that does not end the session.
  std::function<void(const Error&)> OnError;
  // An input or text message arrived.
  std::function<void()> OnInput;
  // An update went out: its seq and payload size in bytes.
  std::function<void(uint32_t seq, int bytes)> OnFrame;
  // The host-wide input arbiter. Not set: input goes straight to the injector.
  std::shared_ptr<remote::InputController> InputController;
  // The host-wide limit on connections waiting for admission. Not set: no limit.
  std::shared_ptr<remote::Gate> Gate;
  // The host-wide registry of live sessions. Not set: sessions are not registered.
  std::shared_ptr<remote::Sessions> Sessions;
  // The name in the welcome.
  std::string HostName;
  // Extra capability bits for the welcome.
  proto::Caps Caps;
  // The admitted viewer's version, name and capabilities.
  std::function<void(const PeerInfo&)> OnPeer;
  // Period of the source's Refresh calls.
  Duration RefreshEvery{0};
  // How long failing captures are retried before the session gives up.
  Duration GrabRetryFor{0};
  // Held keys and buttons are let go after this long without input.
  Duration HeldInputIdle{0};
  // Refresh reported a change of the screen; its current size.
  std::function<void(int w, int h)> OnSourceChanged;
  // How hard tiles are compressed. Not set: chosen update by update from what
  // limits the session, the fastest while updates are acknowledged about as fast
  // as they are made, denser while the link or the viewer is what they wait for.
  std::optional<tile::Effort> Effort;
  // Version 2: the highest JPEG quality of tiles in motion (1..100); 0 the default;
  // negative: every tile exact.
  int LossyQuality = 0;
  // Version 2: a lossy tile that has not changed for this long is sent exactly.
  Duration RefineAfter{0};
  // Version 2: updates above this many bytes lower the quality of the next lossy
  // tiles, updates below half of it raise it again. 0: what the link carries in
  // one capture interval, by the transport's estimate (DefaultUpdateBudget
  // before it has one).
  int64_t UpdateBudget = 0;
  // Version 2: updates unacknowledged at most; 0: as many as the link's
  // bandwidth-delay product holds at the updates' recent size (1 to 4).
  int Pipeline = 0;
  // Version 2: the host's clipboard, and the ways its text may cross. The welcome
  // grants a way only when the viewer's hello asked for it too. Not set: no
  // clipboard for any viewer.
  std::shared_ptr<clipboard::Clipboard> Clipboard;
  ClipShare ClipboardShare;
  // The clock the session's rules read and wait on. Not set: the machine's
  // monotonic clock. A manual clock is for tests over a fake transport: stream
  // deadlines are instants of this clock.
  std::shared_ptr<TimeSource> Time;
};

// o with the defaults filled in for every rate and duration that is not set.
Options withDefaults(Options o);

// Limits the connections that are waiting for an admission decision: in all, and
// per source (the host part of the remote address, so that ports do not count).
// Shared by all sessions of a host; guards itself.
class Gate {
 public:
  Gate(int total, int perSource);

  // Counts a connection from address in, or refuses it (ok false, no release) when
  // the gate is full in all or for its source. The release function counts it out
  // again on its first call; later calls do nothing. It may outlive the Gate object.
  std::pair<std::function<void()>, bool> Enter(std::string_view address);

  // Connections inside now, in all and from address's source.
  int Count() const;
  int CountFrom(std::string_view address) const;

 private:
  struct State {
    std::mutex mu;
    int total = 0;
    int perSource = 0;
    int n = 0;
    std::map<std::string, int, std::less<>> by;
  };
  std::shared_ptr<State> st_;
};

// The registry of live admitted sessions and whether each was admitted without
// verification, so that turning the host strict can drop those. Shared by all
// sessions of a host; guards itself.
class Sessions {
 public:
  // strict says whether the host currently requires verification; it is called
  // with the registry's lock held. Not set: never strict.
  explicit Sessions(std::function<bool()> strict);

  // Records conn, flagged unverified or not. An unverified connection is refused
  // (ok false) while the host is strict. The remove function takes it out again;
  // calling it more than once does nothing. It may outlive the Sessions object.
  std::pair<std::function<void()>, bool> add(std::shared_ptr<Conn> conn, bool unverified);

  // Closes every live connection flagged unverified with code and reason and returns
  // how many it closed. The connections are closed after the lock is released; their
  // sessions then end and remove themselves.
  int DropUnverified(uint64_t code, std::string_view reason);

  // Live connections now.
  size_t Len() const;

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    bool unverified = false;
    uint64_t id = 0;  // tells this registration from a later one of the same conn
  };
  struct State {
    std::mutex mu;
    std::function<bool()> strict;
    std::map<const Conn*, Entry> live;
    uint64_t nextID = 0;
  };
  std::shared_ptr<State> st_;
};

}  // namespace vl::remote

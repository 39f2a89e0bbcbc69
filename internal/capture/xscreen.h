// Capture of one monitor of an X11 desktop: the monitors XRandR lists on every
// screen of the display, the choice of one by the -display text, and an XScreen that
// copies it into frames through a shared-memory image, with the pointer drawn in
// from XFixes when asked. The X headers stay in the platform file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tile/tile.h"

namespace vl::capture {

// One monitor as the X server reports it.
struct XMonitor {
  int Index = 0;      // position over all screens' monitors, from 0
  std::string Name;   // XRandR's name ("HDMI-1"); "S:NAME" on a screen S other than the default
  int Screen = 0;     // the X screen it belongs to
  int32_t X = 0, Y = 0;  // top-left corner on its screen's root window
  int32_t W = 0, H = 0;
  bool Primary = false;
  int DPI = 96;  // from the reported physical width; 96 when there is none

  // "HDMI-1 1920x1080 at 0,0 dpi=96"
  std::string String() const;
  bool operator==(const XMonitor&) const = default;
};

// The cause of every failure that comes from the connection to the X server being
// broken: the server ended, or the screen was closed while a request hung on it.
extern const Error ErrDisplayLost;  // "capture: the connection to the X display is broken"

// The display name OpenX and XMonitors use: DISPLAY, as the caller's environment
// gives it. Empty when it is not set.
std::string XDisplayName();

// The monitors of the display DISPLAY names.
Result<std::vector<XMonitor>> XMonitors();
// The monitor the -display text names: empty or "primary" (any case) the primary
// one (the first when none is), a decimal number the one at that position, anything
// else a monitor name (any case).
Result<XMonitor> SelectXMonitor(const std::vector<XMonitor>& list, std::string_view spec);

// The screen of one monitor. It owns one connection to the X server, used only under
// its lock, so Grab, Refresh and the rest may come from any thread. A task of its
// own reads what the server sends unasked (pointer-shape events), so nothing piles
// up whether or not the pointer is drawn, and notices the server going away even
// when nobody grabs.
class XScreen final : public tile::Source, public tile::Refresher, public tile::CursorSetter {
 public:
  ~XScreen() override;
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // One XShmGetImage of the monitor's rectangle (XGetSubImage into a prepared image
  // when the server offers no shared memory, as over a forwarded connection), copied
  // into frame as B, G, R, A; the pointer drawn on top when asked.
  Error Grab(tile::Frame& frame) override;
  std::pair<int, int> Size() override;
  // Looks at the monitors again: true when the shared one moved or changed size; the
  // image is made again then. A monitor that is gone is an error.
  Result<bool> Refresh() override;
  void SetCursorVisible(bool on) override;

  capture::XMonitor Monitor();
  // Whether the image lives in shared memory.
  bool Shared();
  // Releases the connection; Grab and Refresh fail with ErrClosed afterwards. It
  // never waits on the X server: a request that hangs on a frozen one is woken by
  // cutting the connection first.
  void Close();
  // fn is called once, from any task, when the connection breaks (ErrDisplayLost
  // in its cause), and never after Close has returned. Set at most once; a break
  // before it was set is reported at once.
  void SetOnLost(std::function<void(Error)> fn);

  // Events read from the server and not handled yet; for tests.
  int queuedEvents();

 private:
  struct conn;
  friend Result<std::unique_ptr<XScreen>> OpenX(std::string_view spec);
  XScreen();
  Error build(const capture::XMonitor& m);
  Error grabLocked(tile::Frame& frame);
  Result<bool> refreshLocked();
  void watch();
  // The error for a request that failed; reports a broken connection to onLost_
  // once the caller has let go of mu_.
  Error lostError();
  void reportLost();

  std::mutex mu_;
  std::unique_ptr<conn> c_;  // guarded by mu_; null once closed
  capture::XMonitor monitor_;
  std::atomic<bool> pointer_{false};
  // The connection's socket, for Close to cut without mu_; -1 once cut.
  std::atomic<int> fd_{-1};
  std::atomic<bool> closing_{false};
  std::mutex closeMu_;   // one Close at a time: the second waits for the first
  std::string display_;  // the display's name, for messages
  int wake_ = -1;  // an eventfd that ends the watcher
  std::thread watcher_;
  std::mutex lostMu_;                  // held while onLost_ runs
  std::function<void(Error)> onLost_;  // guarded by lostMu_
  bool lostSeen_ = false;              // guarded by lostMu_
  bool lostTold_ = false;              // guarded by lostMu_
};

// A screen of the monitor the -display text chooses on the display DISPLAY names.
Result<std::unique_ptr<XScreen>> OpenX(std::string_view spec);

}  // namespace vl::capture

// On Linux the host shares a monitor of the X display DISPLAY names: its screen
// grabbed through shared memory, input through XTest aimed at the same monitor.
#include <memory>

#include "capture/xscreen.h"
#include "clipboard/xclipboard.h"
#include "inject/xinject.h"
#include "options.h"
#include "realbackend.h"

namespace vl::hostcli {

NativeModes nativeModes() { return {"x11", "xtest", "HDMI-1"}; }

namespace {

inject::XTarget targetOf(const capture::XMonitor& m) { return {m.Screen, m.X, m.Y, m.W, m.H}; }

}  // namespace

// X draws every window into the screen it captures, so there is no separate kind
// of window for layered to leave out.
Result<hostd::Backend> openReal(std::string_view display, bool) {
  auto opened = capture::OpenX(display);
  if (!opened) return opened.error();
  std::shared_ptr<capture::XScreen> screen = std::move(*opened);
  auto injOpened = inject::OpenX();
  if (!injOpened) {
    screen->Close();
    return injOpened.error();
  }
  std::shared_ptr<inject::XInjector> inj = std::move(*injOpened);
  const capture::XMonitor m = screen->Monitor();
  inj->SetTarget(targetOf(m));

  hostd::Backend b;
  b.Source = screen;
  b.Injector = inj;
  b.Name = m.Name;
  b.W = m.W;
  b.H = m.H;
  b.DPI = m.DPI;
  b.SourceKind = "x11";
  b.InputKind = "xtest";
  b.Retarget = [screen, inj](int, int) { inj->SetTarget(targetOf(screen->Monitor())); };
  b.Close = [screen, inj] {
    screen->Close();
    inj->Close();
  };
  b.Watch = [screen](std::function<void(Error)> fn) { screen->SetOnLost(std::move(fn)); };
  b.Release = [inj] { inj->Close(); };
  return b;
}

Result<std::shared_ptr<clipboard::Clipboard>> openClipboard() { return clipboard::OpenX(); }

}  // namespace vl::hostcli

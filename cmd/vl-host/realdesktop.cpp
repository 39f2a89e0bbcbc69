/*
 * Opens a monitor's screen, builds an injector of the same size, and bundles both with closures
 * that re-aim and close. Opening and later retargeting share one aiming routine.
 */
#include "realdesktop.h"

namespace vl::hostcli {

void retarget(inject::Injector& inj, const capture::Display& d) {
  if (d.Primary) {
    inj.SetPrimary(d.W, d.H);
    return;
  }
  // Read afresh on each call, because a moved monitor can change the virtual screen's origin and
  // size.
  const capture::VirtualRect vs = capture::VirtualScreen();
  inj.SetDisplay(d.W, d.H, d.X, d.Y, vs.Left, vs.Top, vs.Width, vs.Height);
}

Result<RealDesktop> openRealDesktop(std::string_view display, bool layered) {
  capture::EnableDPIAwareness();
  auto opened = capture::Open(display);
  if (!opened) return opened.error();
  std::shared_ptr<capture::Screen> screen = std::move(*opened);
  screen->SetLayered(layered);
  const auto [w, h] = screen->Size();
  std::shared_ptr<inject::Injector> inj = inject::New(w, h);
  const capture::Display d = screen->Display();
  retarget(*inj, d);

  RealDesktop r;
  r.Source = screen;
  r.Injector = inj;
  r.Name = d.Device;
  r.W = d.W;
  r.H = d.H;
  r.DPI = d.DPI;
  // The captured shared pointers keep screen and injector alive after the RealDesktop is moved
  // from.
  r.Retarget = [screen, inj](int, int) { retarget(*inj, screen->Display()); };
  r.Close = [screen] { screen->Close(); };
  return r;
}

}  // namespace vl::hostcli

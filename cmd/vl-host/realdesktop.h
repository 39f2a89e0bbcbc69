// The real desktop as the host shares it: the chosen monitor's GDI screen as the
// picture source and the SendInput injector aimed at that monitor, with the
// description, re-aiming and release the host's backend carries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/capture.h"
#include "inject/inject.h"

namespace vl::hostcli {

// Field for field the host's backend over the real desktop.
struct RealDesktop {
  std::shared_ptr<capture::Screen> Source;
  std::shared_ptr<inject::Injector> Injector;
  std::string Name;  // the display's device name
  int W = 0, H = 0;
  int DPI = 0;
  std::string SourceKind = "gdi";
  std::string InputKind = "sendinput";
  // Ignores the size it is given: re-reads the display from the screen and aims the
  // injector at it again.
  std::function<void(int w, int h)> Retarget;
  // Closes the screen.
  std::function<void()> Close;
};

// Opens the monitor the -display text names, with layered windows in the capture or
// not. Open's error comes back unchanged, and nothing stays open then.
Result<RealDesktop> openRealDesktop(std::string_view display, bool layered);

// Aims the injector at the display: the primary monitor alone, or any other one
// through the virtual screen.
void retarget(inject::Injector& inj, const capture::Display& d);

}  // namespace vl::hostcli

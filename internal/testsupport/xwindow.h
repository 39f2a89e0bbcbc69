// A test window on an X display: shows a picture of known pixels at a known place,
// and hands over the pointer and keyboard events it receives. It has a connection of
// its own, used by the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testsupport/xvfb.h"

namespace vl::testsupport {

class XWindow {
 public:
  // An undecorated window at (x, y) of screen, w by h pixels, showing pixels
  // (0xRRGGBB, rows top to bottom); mapped, raised, drawn and given the keyboard
  // focus when Open returns.
  static Result<std::unique_ptr<XWindow>> Open(const std::string& display, int screen, int x, int y, int w,
                                               int h, const std::vector<uint32_t>& pixels);
  ~XWindow();
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  ::Display* dpy() const { return dpy_; }
  ::Window id() const { return win_; }

  // The next pointer or key event, or nothing within timeout. Keyboard mapping
  // changes are taken in on the way.
  std::optional<XEvent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The keysym a key event stands for, as the server maps its key now (level 1 with
  // Shift held).
  unsigned long Keysym(const XKeyEvent& e);
  // The keysym a client reads from a key event as Xlib's XLookupString gives it:
  // the keyboard's group, its levels (AltGr) and Caps Lock as the event's state
  // says.
  unsigned long Lookup(XKeyEvent e);

 private:
  XWindow() = default;
  ::Display* dpy_ = nullptr;
  ::Window win_ = 0;
  ::Pixmap pix_ = 0;
};

// A suite's private X server, made this process's DISPLAY: a 640x480 default screen
// and a 320x240 second one, so that a second monitor exists to be chosen.
class TwoScreenSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static Xvfb* server;
};

// Pixels no two of which are alike in a w by h block, so a copy that is off by a
// pixel, a row or a channel shows.
std::vector<uint32_t> DistinctPixels(int w, int h, uint32_t seed);

}  // namespace vl::testsupport

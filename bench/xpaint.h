// A private X display on which a synthetic scene is painted, as a program showing
// video would paint it, for measuring the host sharing a real desktop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace bench {

class PaintedDisplay {
 public:
  virtual ~PaintedDisplay() = default;
  // "DISPLAY=:N", for the host's environment.
  virtual std::string env() const = 0;
  // Pictures painted so far.
  virtual long painted() const = 0;
};

// Starts an Xvfb of w by h and paints scene on it at fps pictures a second until
// the result is destroyed.
vl::Result<std::unique_ptr<PaintedDisplay>> PaintScene(const std::string& scene, int w, int h, int fps);

// Keypress to screen, as a person meets it: a private display whose one window
// fills it with a new colour at every key press (the shared desktop), and a second
// one on which a viewer window shows that desktop and keys are pressed into it.
class KeyedDisplay {
 public:
  virtual ~KeyedDisplay() = default;
  // "DISPLAY=:N", for the host's environment.
  virtual std::string env() const = 0;
  // Key presses the window has had.
  virtual long presses() const = 0;
};

// The colour (0xRRGGBB) the keyed window shows after n key presses.
uint32_t KeyedColour(long n);

// Starts an Xvfb of w by h with the keyed window on it, focused.
vl::Result<std::unique_ptr<KeyedDisplay>> KeyedWindow(int w, int h);

class ViewerDisplay {
 public:
  virtual ~ViewerDisplay() = default;
  // "DISPLAY=:N", for the viewer's environment.
  virtual std::string env() const = 0;
  // Finds the mapped window of process pid whose title starts with "vl-view" and
  // gives it the keyboard.
  virtual vl::Error Attach(int pid, std::chrono::milliseconds patience) = 0;
  // Waits until the window's centre shows rgb; false when it did not in time.
  virtual bool AwaitColour(uint32_t rgb, std::chrono::milliseconds timeout) = 0;
  // Presses and releases a key into the window (XTest) and waits until its centre
  // shows rgb: milliseconds from the press, or a negative value when it did not
  // in time.
  virtual double PressAndAwait(uint32_t rgb, std::chrono::milliseconds timeout) = 0;
};

// Starts an Xvfb of w by h for a viewer window.
vl::Result<std::unique_ptr<ViewerDisplay>> ViewerScreen(int w, int h);

}  // namespace bench

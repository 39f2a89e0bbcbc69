// Capture of one monitor of the desktop through GDI: the monitors as the system
// lists them, the choice of one by the -display text, and a Screen that copies it
// into frames, with the pointer drawn in when asked. Every coordinate is in physical
// pixels once EnableDPIAwareness has run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tile/tile.h"
#include "win32/win32.h"

namespace vl::capture {

// Grab and Refresh of a screen that was closed.
extern const Error ErrClosed;  // "capture: screen closed"

// One monitor as the system reports it.
struct Display {
  int Index = 0;       // position in the enumeration, from 0
  std::string Device;  // \\.\DISPLAY2
  int32_t X = 0, Y = 0;  // top-left corner on the virtual screen (primary at 0,0)
  int32_t W = 0, H = 0;
  bool Primary = false;
  int DPI = 96;  // effective DPI; 96 when the system reports none

  // "\\.\DISPLAY1 1920x1080 at 0,0 dpi=96"
  std::string String() const;
  bool operator==(const Display&) const = default;
};

// The bounding box of all monitors.
struct VirtualRect {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const VirtualRect&) const = default;
};

// Makes the process aware of per-monitor DPI, once per process.
void EnableDPIAwareness();
// The step EnableDPIAwareness takes once, over a given table.
void enableDPIAwareness(win32::Procs& api);

Result<std::vector<Display>> Displays();
// The display the -display text names: empty or "primary" (any case) the primary
// one, a decimal number the one at that position, anything else a device name.
Result<Display> SelectDisplay(const std::vector<Display>& list, std::string_view spec);
VirtualRect VirtualScreen();

// The pointer as a pointer source reports it.
struct Pointer {
  win32::HCURSOR Cursor = nullptr;
  int32_t X = 0, Y = 0;  // screen coordinates
  bool Showing = false;
};
using PointerSource = std::function<Pointer()>;

class Screen final : public tile::Source, public tile::Refresher, public tile::CursorSetter {
 public:
  ~Screen() override;
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Error Grab(tile::Frame& frame) override;
  std::pair<int, int> Size() override;
  // Looks at the monitors again: true when the shared monitor moved or changed size,
  // or, for a monitor other than the primary one, when the virtual screen changed
  // (the injector maps onto it). The surfaces are rebuilt then.
  Result<bool> Refresh() override;
  void SetCursorVisible(bool on) override;

  // The monitor being captured.
  capture::Display Display();
  // Whether Grab includes layered windows (tooltips, menus); on by default.
  void SetLayered(bool on);
  std::string PointerNote();
  // Replaces where drawCursor asks for the pointer.
  void SetPointerSource(PointerSource src);
  // Releases every surface; Grab and Refresh fail with ErrClosed afterwards.
  void Close();

 private:
  friend Result<std::unique_ptr<Screen>> Open(std::string_view spec);
  Screen();
  Error build(const capture::Display& d, const VirtualRect& vs);
  void release();
  void drawCursor();
  void note(std::string text);

  std::mutex mu_;
  capture::Display display_;
  VirtualRect virtual_;  // the virtual screen when the surfaces were built
  int w_ = 0, h_ = 0;
  win32::HDC screen_ = nullptr;
  win32::HDC memDC_ = nullptr;
  win32::HBITMAP bmp_ = nullptr;
  win32::HGDIOBJ old_ = nullptr;
  void* pixels_ = nullptr;
  bool closed_ = false;
  PointerSource pointerSource_;
  std::atomic<bool> pointer_{false};
  std::atomic<bool> noBlt_{false};
  std::mutex noteMu_;
  std::string pointerNote_;
};

// A screen of the display the -display text chooses, ready to grab.
Result<std::unique_ptr<Screen>> Open(std::string_view spec);

// Reads the system's pointer.
Pointer systemPointer();

}  // namespace vl::capture

// Viewer input turned into synthetic Windows input with SendInput: pointer positions
// in pixels of the shared picture mapped onto the shared monitor (the primary one,
// or any other through the virtual screen), buttons, wheels, keys, and texts typed
// as Unicode characters whatever the keyboard layout. Keys follow the keyboard
// layout of the foreground window as it is at each key (docs/keyboard.md): letters
// and digits by the character, other keys by their place on a US keyboard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "input/input.h"

namespace vl::inject {

// Where pointer positions land. Never changed once published.
struct mapping {
  int32_t w = 0, h = 0;              // the shared monitor's size (the picture's)
  int32_t originX = 0, originY = 0;  // its top-left corner on the virtual screen
  int32_t vx = 0, vy = 0, vw = 0, vh = 0;  // the virtual screen
  bool isVirtual = false;  // false: onto the primary monitor alone

  // The absolute coordinates (0..65535) of picture pixel (x, y), clamped to the
  // picture; rounded up, so that the system's conversion back (which rounds down)
  // lands on the same pixel.
  std::pair<int32_t, int32_t> abs(int32_t x, int32_t y) const;
};

class Injector final : public input::Injector, public input::TextInjector {
 public:
  // Aimed at the primary monitor of that size.
  Injector(int32_t w, int32_t h);

  void SetPrimary(int32_t w, int32_t h);
  void SetDisplay(int32_t w, int32_t h, int32_t originX, int32_t originY, int32_t vx, int32_t vy,
                  int32_t vw, int32_t vh);

  Error Inject(const input::Input& in) override;
  Error InjectText(std::string_view text) override;

  // The current mapping.
  std::shared_ptr<const mapping> current() const {
    std::lock_guard lk(mu_);
    return m_;
  }

 private:
  // A key as it went to SendInput, so that its release matches its press.
  struct stroke {
    uint16_t vk = 0, scan = 0;
    bool extended = false;
    bool shifted = false;     // pressed with Shift (a digit on the shifted level)
    uint16_t shiftScan = 0;   // the scan code of that Shift
    char16_t typed = 0;       // a character typed as text instead: its release sends nothing
  };

  Error mouse(const input::Input& in, uint32_t flag, int32_t data);
  Error key(int32_t arg, bool up);
  Error press(const stroke& k, bool up);
  // The key for arg in the foreground window's layout, and whether its press needs
  // Shift (a digit on the shifted level); the character to type instead when the
  // layout has no key for it.
  Error choose(int32_t arg, stroke& k, bool& shift, std::u16string& text);
  // Types UTF-16 units, letting go of the Control and Alt keys this injector holds
  // for the time and pressing them again after.
  Error typeUnits(const std::u16string& units);

  void publish(std::shared_ptr<const mapping> m) {
    std::lock_guard lk(mu_);
    m_ = std::move(m);
  }

  // A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 guards that
  // with a lock bit inside the pointer, which ThreadSanitizer cannot see.
  mutable std::mutex mu_;
  std::shared_ptr<const mapping> m_;  // guarded by mu_

  // Keys down, by their code (extended bit included). Inputs reach one injector
  // one at a time, but the keys and the texts may come from different tasks.
  std::mutex keysMu_;
  std::map<int32_t, stroke> down_;  // guarded by keysMu_
};

std::unique_ptr<Injector> New(int32_t w, int32_t h);

}  // namespace vl::inject

// Viewer input turned into synthetic Windows input with SendInput: pointer positions
// in pixels of the shared picture mapped onto the shared monitor (the primary one,
// or any other through the virtual screen), buttons, wheels, keys with their scan
// codes, and texts typed as Unicode characters whatever the keyboard layout.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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
  Error mouse(const input::Input& in, uint32_t flag, int32_t data);
  Error key(int32_t code, bool extended, bool up);

  void publish(std::shared_ptr<const mapping> m) {
    std::lock_guard lk(mu_);
    m_ = std::move(m);
  }

  // A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 guards that
  // with a lock bit inside the pointer, which ThreadSanitizer cannot see.
  mutable std::mutex mu_;
  std::shared_ptr<const mapping> m_;  // guarded by mu_
};

std::unique_ptr<Injector> New(int32_t w, int32_t h);

}  // namespace vl::inject

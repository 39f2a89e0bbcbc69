#include "inject/inject.h"

#include <algorithm>
#include <array>
#include <vector>

#include "win32/win32.h"

namespace vl::inject {

using namespace vl::win32;

namespace {

constexpr DWORD mouseMove = 0x0001;
constexpr DWORD mouseWheel = 0x0800;
constexpr DWORD mouseWheelH = 0x1000;
constexpr DWORD mouseVirtualDesk = 0x4000;
constexpr DWORD mouseAbsolute = 0x8000;
constexpr DWORD keyExtended = 0x0001;
constexpr DWORD keyUp = 0x0002;
constexpr DWORD keyUnicode = 0x0004;
constexpr UINT vkToScan = 0;  // MAPVK_VK_TO_VSC
constexpr size_t textChunk = 64;

// Down and up flags of buttons 0 (left), 1 (right) and 2 (middle).
constexpr std::array<std::pair<DWORD, DWORD>, 3> buttonFlags = {
    {{0x0002, 0x0004}, {0x0008, 0x0010}, {0x0020, 0x0040}}};

// Keys that always travel with the extended-key flag.
constexpr std::array<uint8_t, 18> extendedKeys = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26,
                                                  0x27, 0x28, 0x2C, 0x2D, 0x2E, 0x5B,
                                                  0x5C, 0x5D, 0x6F, 0x90, 0xA3, 0xA5};

bool isExtended(int32_t code) {
  return std::find(extendedKeys.begin(), extendedKeys.end(), code) != extendedKeys.end();
}

// Pixel p of a span of n pixels as 0..65535, rounded up; 64-bit, since p * 65536
// passes 2^31 on a virtual screen wider than 32768 pixels.
int32_t scale(int64_t p, int64_t n) {
  if (n <= 1) return 0;
  return static_cast<int32_t>((p * 65536 + n - 1) / n);
}

Error send(INPUT* records, UINT count) {
  Procs& api = Api();
  if (api.SendInput(count, records, static_cast<int>(sizeof(INPUT))) != count) {
    return Error("inject: SendInput failed: " + api.ErrorText());
  }
  return Error();
}

}  // namespace

std::pair<int32_t, int32_t> mapping::abs(int32_t x, int32_t y) const {
  x = std::min(std::max(x, 0), std::max(w - 1, 0));
  y = std::min(std::max(y, 0), std::max(h - 1, 0));
  if (isVirtual && vw > 0 && vh > 0) {
    const int64_t px = std::clamp<int64_t>(int64_t{originX} + x - vx, 0, int64_t{vw} - 1);
    const int64_t py = std::clamp<int64_t>(int64_t{originY} + y - vy, 0, int64_t{vh} - 1);
    return {scale(px, vw), scale(py, vh)};
  }
  return {scale(x, w), scale(y, h)};
}

Injector::Injector(int32_t w, int32_t h) { SetPrimary(w, h); }

std::unique_ptr<Injector> New(int32_t w, int32_t h) { return std::make_unique<Injector>(w, h); }

void Injector::SetPrimary(int32_t w, int32_t h) {
  auto m = std::make_shared<mapping>();
  m->w = w;
  m->h = h;
  publish(std::move(m));
}

void Injector::SetDisplay(int32_t w, int32_t h, int32_t originX, int32_t originY, int32_t vx,
                          int32_t vy, int32_t vw, int32_t vh) {
  auto m = std::make_shared<mapping>();
  *m = {w, h, originX, originY, vx, vy, vw, vh, true};
  publish(std::move(m));
}

Error Injector::Inject(const input::Input& in) {
  switch (in.Kind) {
    case input::KindMove:
      return mouse(in, mouseMove, 0);
    case input::KindButtonDown:
    case input::KindButtonUp: {
      if (in.Arg < 0 || in.Arg > 2) return Error("inject: unknown mouse button");
      const auto [down, up] = buttonFlags[static_cast<size_t>(in.Arg)];
      return mouse(in, in.Kind == input::KindButtonDown ? down : up, 0);
    }
    case input::KindWheel:
      return mouse(in, mouseWheel, in.Arg);
    case input::KindKeyDown:
    case input::KindKeyUp:
      return key(in.Arg & 0xFF, (in.Arg & 0x100) != 0, in.Kind == input::KindKeyUp);
    case input::KindWheelH:
      return mouse(in, mouseWheelH, in.Arg);
  }
  return Error("inject: unknown input kind");
}

Error Injector::mouse(const input::Input& in, uint32_t flag, int32_t data) {
  INPUT recs[2]{};
  UINT n = 0;
  if (!(in.X == input::NoPosition && in.Y == input::NoPosition)) {
    const std::shared_ptr<const mapping> m = current();
    const auto [ax, ay] = m->abs(in.X, in.Y);
    INPUT& r = recs[n++];
    r.type = INPUT_MOUSE;
    r.mi.dx = ax;
    r.mi.dy = ay;
    r.mi.dwFlags = mouseMove | mouseAbsolute | (m->isVirtual ? mouseVirtualDesk : 0);
  }
  if (flag != mouseMove) {
    INPUT& r = recs[n++];
    r.type = INPUT_MOUSE;
    r.mi.mouseData = static_cast<DWORD>(data);
    r.mi.dwFlags = flag;
  }
  if (n == 0) return Error();
  return send(recs, n);
}

Error Injector::key(int32_t code, bool extended, bool up) {
  INPUT r{};
  r.type = INPUT_KEYBOARD;
  r.ki.wVk = static_cast<WORD>(code);
  r.ki.wScan = static_cast<WORD>(Api().MapVirtualKeyW(static_cast<UINT>(code), vkToScan) & 0xFFFF);
  r.ki.dwFlags = (up ? keyUp : 0) | (extended || isExtended(code) ? keyExtended : 0);
  return send(&r, 1);
}

Error Injector::InjectText(std::string_view text) {
  const std::u16string units = ToUTF16(text);
  std::vector<INPUT> recs;
  recs.reserve(2 * textChunk);
  for (size_t at = 0; at < units.size();) {
    size_t n = std::min(textChunk, units.size() - at);
    // A surrogate pair never straddles two calls.
    const char16_t last = units[at + n - 1];
    if (at + n < units.size() && last >= 0xD800 && last <= 0xDBFF) n--;
    recs.clear();
    for (size_t i = at; i < at + n; i++) {
      for (DWORD flags : {keyUnicode, keyUnicode | keyUp}) {
        INPUT r{};
        r.type = INPUT_KEYBOARD;
        r.ki.wScan = units[i];
        r.ki.dwFlags = flags;
        recs.push_back(r);
      }
    }
    if (Error err = send(recs.data(), static_cast<UINT>(recs.size()))) return err;
    at += n;
  }
  return Error();
}

}  // namespace vl::inject

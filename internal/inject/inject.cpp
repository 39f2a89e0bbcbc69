#include "inject/inject.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/core.h>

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
constexpr UINT vkToScan = 0;     // MAPVK_VK_TO_VSC
constexpr UINT scanToVkEx = 3;   // MAPVK_VSC_TO_VK_EX
constexpr UINT vkLeftShift = 0xA0;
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

// The punctuation keys, whose virtual-key codes differ from layout to layout, by
// the scan code of the key a US layout gives each code. Every other key has the
// same code in every layout (and the keypad's codes, which follow Num Lock, are
// not the ones its scan codes map to), so those go by their code.
constexpr std::array<std::pair<uint8_t, uint8_t>, 12> usPunctuation = {{
    {0xBA, 0x27}, {0xBB, 0x0D}, {0xBC, 0x33}, {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35},
    {0xC0, 0x29}, {0xDB, 0x1A}, {0xDC, 0x2B}, {0xDD, 0x1B}, {0xDE, 0x28}, {0xE2, 0x56},
}};

uint8_t usScanOf(int32_t vk) {
  for (auto [code, scan] : usPunctuation) {
    if (code == vk) return scan;
  }
  return 0;
}

bool isShift(uint16_t vk) { return vk == 0x10 || vk == 0xA0 || vk == 0xA1; }
bool isControl(uint16_t vk) { return vk == 0x11 || vk == 0xA2 || vk == 0xA3; }
bool isAlt(uint16_t vk) { return vk == 0x12 || vk == 0xA4 || vk == 0xA5; }
bool isWin(uint16_t vk) { return vk == 0x5B || vk == 0x5C; }

// The layout of the window that gets the keys. The injector's own thread keeps the
// layout it started with, whatever the person switched to since.
HKL foregroundLayout() {
  Procs& api = Api();
  HWND w = api.GetForegroundWindow();
  const DWORD thread = w ? api.GetWindowThreadProcessId(w, nullptr) : 0;
  return api.GetKeyboardLayout(thread);
}

INPUT keyRecord(uint16_t vk, uint16_t scan, bool extended, bool up) {
  INPUT r{};
  r.type = INPUT_KEYBOARD;
  r.ki.wVk = vk;
  r.ki.wScan = scan;
  r.ki.dwFlags = (up ? keyUp : 0) | (extended ? keyExtended : 0);
  return r;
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

// Types UTF-16 units in calls of at most 64 characters; stops at the first call that
// fails, the calls before it having typed their part.
Error typeChunks(const std::u16string& units) {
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
      return key(in.Arg, in.Kind == input::KindKeyUp);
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

Error Injector::key(int32_t arg, bool up) {
  const int32_t code = arg & 0x1FF;
  std::lock_guard lk(keysMu_);
  if (auto it = down_.find(code); it != down_.end()) {
    // Released (or repeated while held) as the key its press pressed, even if the
    // layout changed meanwhile.
    const stroke k = it->second;
    if (up) down_.erase(it);
    if (k.typed) return up ? Error() : typeUnits(std::u16string(1, k.typed));
    return press(k, up);
  }
  stroke k;
  bool shift = false;
  std::u16string text;
  if (Error err = choose(arg, k, shift, text)) return err;
  if (!text.empty()) {
    if (up) return Error();
    if (Error err = typeUnits(text)) return err;
    k.typed = text[0];
    down_[code] = k;
    return Error();
  }
  if (shift && !up) {
    k.shiftScan = static_cast<uint16_t>(Api().MapVirtualKeyExW(vkLeftShift, vkToScan, foregroundLayout()) & 0xFFFF);
    k.shifted = true;
  }
  if (Error err = press(k, up)) return err;
  if (!up) down_[code] = k;
  return Error();
}

Error Injector::press(const stroke& k, bool up) {
  if (k.shifted && !up) {
    // Shift for the press alone: the character comes with the key's press.
    INPUT recs[] = {keyRecord(vkLeftShift, k.shiftScan, false, false),
                    keyRecord(k.vk, k.scan, k.extended, false),
                    keyRecord(vkLeftShift, k.shiftScan, false, true)};
    return send(recs, 3);
  }
  INPUT r = keyRecord(k.vk, k.scan, k.extended, up);
  return send(&r, 1);
}

Error Injector::choose(int32_t arg, stroke& k, bool& shift, std::u16string& text) {
  Procs& api = Api();
  const HKL hkl = foregroundLayout();
  const int32_t vk = arg & 0xFF;
  const input::KeyMeaning meaning = input::MeaningOf(arg);
  auto scanOf = [&](UINT code) { return static_cast<uint16_t>(api.MapVirtualKeyExW(code, vkToScan, hkl) & 0xFFFF); };
  if (meaning == input::KeyMeaning::Place) {
    if (const uint8_t us = usScanOf(vk)) {
      const UINT there = api.MapVirtualKeyExW(us, scanToVkEx, hkl);
      if (there == 0 || there > 0xFF) {
        return Error::Wrapped(fmt::format("inject: the keyboard has no key for {}", input::KeyName(arg)),
                              input::ErrNoKey);
      }
      k.vk = static_cast<uint16_t>(there);
      k.scan = us;
      return Error();
    }
    k.vk = static_cast<uint16_t>(vk);
    k.scan = scanOf(static_cast<UINT>(vk));
    k.extended = (arg & input::KeyExtended) != 0 || isExtended(vk);
    return Error();
  }
  bool shiftHeld = false, control = false, leftAlt = false, rightAlt = false, win = false;
  for (const auto& [code, d] : down_) {
    if (d.typed) continue;
    shiftHeld |= isShift(d.vk);
    control |= isControl(d.vk);
    leftAlt |= isAlt(d.vk) && d.vk != 0xA5 && !(d.vk == 0x12 && d.extended);
    rightAlt |= d.vk == 0xA5 || (d.vk == 0x12 && d.extended);
    win |= isWin(d.vk);
  }
  // Control with right Alt is AltGr, which types rather than commands.
  const bool shortcut = (control && !rightAlt) || leftAlt || win;
  const bool anyModifier = control || leftAlt || rightAlt || win;
  const bool letter = meaning == input::KeyMeaning::Letter;
  const auto ch = static_cast<char16_t>(letter ? vk - 'A' + 'a' : vk);
  const SHORT found = api.VkKeyScanExW(ch, hkl);
  const auto there = static_cast<uint16_t>(static_cast<uint16_t>(found) & 0xFF);
  const int states = (static_cast<uint16_t>(found) >> 8) & 0xFF;
  // Usable when the character is on the key alone or with Shift; one that needs
  // AltGr or more is no letter or digit key of that layout.
  if (found != -1 && there != 0 && (states & ~1) == 0) {
    k.vk = there;
    k.scan = scanOf(there);
    // A digit on the shifted level gets Shift, unless a modifier asks for the key
    // itself (Control+1) or its third level (AltGr+0 is @ on a French keyboard).
    shift = !letter && (states & 1) != 0 && !anyModifier && !shiftHeld;
    return Error();
  }
  if (shortcut) {
    // Applications match shortcuts by the letter's virtual-key code, which layouts
    // without Latin letters keep on their keys.
    k.vk = static_cast<uint16_t>(vk);
    k.scan = scanOf(static_cast<UINT>(vk));
    return Error();
  }
  text = std::u16string(1, letter && shiftHeld ? static_cast<char16_t>(vk) : ch);
  return Error();
}

Error Injector::InjectText(std::string_view text) {
  const std::u16string units = ToUTF16(text);
  std::lock_guard lk(keysMu_);
  return typeUnits(units);
}

Error Injector::typeUnits(const std::u16string& units) {
  if (units.empty()) return Error();
  // Control or Alt held would make the characters commands.
  std::vector<INPUT> lift, restore;
  for (const auto& [code, k] : down_) {
    if (k.typed || !(isControl(k.vk) || isAlt(k.vk))) continue;
    lift.push_back(keyRecord(k.vk, k.scan, k.extended, true));
    restore.push_back(keyRecord(k.vk, k.scan, k.extended, false));
  }
  if (!lift.empty()) {
    if (Error err = send(lift.data(), static_cast<UINT>(lift.size()))) return err;
  }
  Error typed = typeChunks(units);
  if (!restore.empty()) {
    if (Error err = send(restore.data(), static_cast<UINT>(restore.size())); err && !typed) typed = err;
  }
  return typed;
}

}  // namespace vl::inject

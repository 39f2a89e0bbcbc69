/*
 * Copies one monitor's pixels, with the mouse pointer drawn in on request, into frames the caller
 * provides. Open lists the monitors, picks one by its spec and builds the GDI surfaces; each Grab
 * then copies the screen into an off-screen bitmap, adds the pointer there and copies the bitmap
 * out. Refresh lists the monitors again and rebuilds the surfaces when the chosen one has moved or
 * changed size, after which the caller needs frames of the new size. One mutex guards the surfaces
 * and the recorded geometry, a second the note about the pointer.
 */
#include "capture/capture.h"

#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "base/format.h"

namespace vl::capture {

using namespace vl::win32;

const Error ErrClosed = Error::Sentinel("capture: screen closed");

namespace {

constexpr DWORD rasterCopy = 0x00CC0020;         // SRCCOPY
constexpr DWORD rasterCopyLayered = 0x40CC0020;  // SRCCOPY | CAPTUREBLT
constexpr UINT drawNormal = 3;                   // DI_NORMAL
constexpr int effectiveDPI = 0;                  // MDT_EFFECTIVE_DPI
// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
const HANDLE perMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4));

std::once_flag dpiOnce;

// The enumeration callback appends to this list; enumMu keeps two enumerations
// from interleaving.
std::mutex enumMu;
std::vector<Display> enumList;

// Runs inside EnumDisplayMonitors while Displays holds enumMu. It returns 1 even for a monitor it
// cannot read, since 0 would stop the enumeration.
BOOL enumMonitor(HMONITOR mon, HDC, RECT*, LPARAM) {
  Procs& api = Api();
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!api.GetMonitorInfoW(mon, &info)) return 1;
  Display d;
  // Counts the monitors kept so far, so Index equals the position in the list, which is how
  // SelectDisplay looks up a number.
  d.Index = static_cast<int>(enumList.size());
  d.Device = FromUTF16(info.szDevice, std::size(info.szDevice));
  d.X = info.rcMonitor.left;
  d.Y = info.rcMonitor.top;
  // The right and bottom edges are exclusive: 1920 to 3840 is 1920 pixels wide.
  d.W = info.rcMonitor.right - info.rcMonitor.left;
  d.H = info.rcMonitor.bottom - info.rcMonitor.top;
  d.Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  if (api.GetDpiForMonitor) {
    UINT x = 0, y = 0;
    if (api.GetDpiForMonitor(mon, effectiveDPI, &x, &y) == 0 && x != 0) d.DPI = static_cast<int>(x);
  }
  enumList.push_back(std::move(d));
  return 1;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; other bytes have to match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A whole decimal integer with an optional sign.
bool parseInt(std::string_view s, int64_t& n) {
  // from_chars accepts a minus but no plus, so the plus is removed here; without the second test
  // "+-5" would pass as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing characters or an overflow make this false, and SelectDisplay then treats the text as
  // a device name.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Display::String() const {
  return fmt::format("{} {}x{} at {},{} dpi={}", Device, W, H, X, Y, DPI);
}

// Without awareness Windows may report scaled coordinates instead of real pixels. The per-monitor
// call is missing on older systems and can fail, and then the plain system-wide one is used.
void enableDPIAwareness(Procs& api) {
  if (api.SetProcessDpiAwarenessContext && api.SetProcessDpiAwarenessContext(perMonitorAwareV2)) {
    return;
  }
  api.SetProcessDPIAware();
}

void EnableDPIAwareness() {
  std::call_once(dpiOnce, [] { enableDPIAwareness(Api()); });
}

Result<std::vector<Display>> Displays() {
  EnableDPIAwareness();
  std::lock_guard lk(enumMu);
  enumList.clear();
  Procs& api = Api();
  if (!api.EnumDisplayMonitors(nullptr, nullptr, enumMonitor, 0)) {
    return Errorf("capture: EnumDisplayMonitors failed: {}", api.ErrorText());
  }
  if (enumList.empty()) return Error("capture: no monitors reported");
  // The list is copied into the result before lk is released, so a later enumeration cannot alter
  // what the caller got.
  return enumList;
}

// Accepts an empty spec or "primary", an index, or a device name with or without its prefix. With
// no monitor marked primary, the first one is taken.
Result<Display> SelectDisplay(const std::vector<Display>& list, std::string_view spec) {
  if (list.empty()) return Error("capture: no monitors");
  const std::string_view s = trim(spec);
  if (s.empty() || equalFold(s, "primary")) {
    for (const Display& d : list) {
      if (d.Primary) return d;
    }
    return list.front();
  }
  int64_t n = 0;
  if (parseInt(s, n)) {
    // A number is never retried as a name: with two monitors, 2 and -1 both report an index out of
    // range.
    if (n >= 0 && n < static_cast<int64_t>(list.size())) return list[static_cast<size_t>(n)];
    return Errorf("capture: display index {} out of range (found {})", n, list.size());
  }
  std::string name(s);
  // DISPLAY2 becomes \\.\DISPLAY2, the form in which Windows names the device.
  if (!name.starts_with("\\\\.")) name = "\\\\.\\" + name;
  for (const Display& d : list) {
    if (equalFold(d.Device, name)) return d;
  }
  std::string have;
  for (const Display& d : list) {
    if (!have.empty()) have += ", ";
    have += d.Device;
  }
  return Errorf("capture: display {} not found (have {})", Quote(spec), have);
}

VirtualRect VirtualScreen() {
  // Has to come before the metrics are read, so that they are in the same pixels as the monitor
  // rectangles.
  EnableDPIAwareness();
  Procs& api = Api();
  return {api.GetSystemMetrics(76), api.GetSystemMetrics(77), api.GetSystemMetrics(78),
          api.GetSystemMetrics(79)};
}

Pointer systemPointer() {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!Api().GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || ci.hCursor == nullptr) return {};
  return {ci.hCursor, ci.ptScreenPos.x, ci.ptScreenPos.y, true};
}

Result<std::unique_ptr<Screen>> Open(std::string_view spec) {
  auto list = Displays();
  if (!list) return list.error();
  auto d = SelectDisplay(*list, spec);
  if (!d) return d.error();
  const VirtualRect vs = VirtualScreen();
  std::unique_ptr<Screen> s(new Screen);
  // Declared after s and so destroyed first: the mutex is unlocked before a Screen that failed to
  // build is deleted.
  std::lock_guard lk(s->mu_);
  if (Error err = s->build(*d, vs)) {
    s->release();
    return err;
  }
  return s;
}

Screen::Screen() : pointerSource_(systemPointer) {}

Screen::~Screen() { release(); }

// Records the display and its size only once every surface exists, so that after a
// failed rebuild the next Refresh still sees the change and reports it.
Error Screen::build(const capture::Display& d, const VirtualRect& vs) {
  if (d.W < 1 || d.H < 1) {
    return Errorf("capture: monitor {} reports a {}x{} size", d.Device, d.W, d.H);
  }
  Procs& api = Api();
  // A null window gives a DC for the whole virtual screen, which is why Grab adds the monitor's
  // origin. Each handle is stored as soon as it exists, so that after a failure further down the
  // caller's release can free it.
  screen_ = api.GetDC(nullptr);
  if (!screen_) return Error("capture: GetDC failed");
  memDC_ = api.CreateCompatibleDC(screen_);
  if (!memDC_) return Error("capture: CreateCompatibleDC failed");
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = d.W;
  bi.bmiHeader.biHeight = -d.H;  // rows top to bottom
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  bmp_ = api.CreateDIBSection(memDC_, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bmp_ || !bits) return Error("capture: CreateDIBSection failed");
  // This memory belongs to bmp_ and is gone once the bitmap is deleted, so release clears both.
  pixels_ = bits;
  // A bitmap that is not selected would leave every copy landing elsewhere.
  old_ = api.SelectObject(memDC_, bmp_);
  if (!old_) return Error("capture: SelectObject failed");
  display_ = d;
  w_ = d.W;
  h_ = d.H;
  virtual_ = vs;
  return Error();
}

// Undoes build in reverse: a bitmap still selected into a DC cannot be deleted, so the old one
// goes back first. Each handle is cleared once freed, which makes a partly built or already
// released Screen fine to pass through here again.
void Screen::release() {
  Procs& api = Api();
  if (old_) {
    api.SelectObject(memDC_, old_);
    old_ = nullptr;
  }
  if (bmp_) {
    api.DeleteObject(bmp_);
    bmp_ = nullptr;
  }
  if (memDC_) {
    api.DeleteDC(memDC_);
    memDC_ = nullptr;
  }
  if (screen_) {
    api.ReleaseDC(nullptr, screen_);
    screen_ = nullptr;
  }
  pixels_ = nullptr;
}

Error Screen::Grab(tile::Frame& frame) {
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed;
  if (!screen_ || !memDC_ || !pixels_) return Error("capture: no capture surface");
  // The memcpy below takes its length from the frame, but the bitmap holds w_ by h_ pixels of 4
  // bytes, so the two sizes must agree.
  if (frame.W != w_ || frame.H != h_ || !frame.Valid()) return Error("capture: frame size mismatch");
  Procs& api = Api();
  const DWORD rop = noBlt_.load() ? rasterCopy : rasterCopyLayered;
  // Overwrites the whole bitmap, and with it the pointer drawn by the previous Grab.
  if (!api.BitBlt(memDC_, 0, 0, w_, h_, screen_, display_.X, display_.Y, rop)) {
    return Errorf("capture: BitBlt failed: {}", api.ErrorText());
  }
  if (pointer_.load()) drawCursor();
  std::memcpy(frame.Pix.data(), pixels_, frame.Pix.size());
  return Error();
}

// Runs under mu_, which Grab holds and which also guards pointerSource_. A pointer that cannot be
// drawn only leaves a note; the Grab still succeeds.
void Screen::drawCursor() {
  const Pointer p = pointerSource_ ? pointerSource_() : systemPointer();
  if (!p.Showing) {
    note("the pointer is hidden");
    return;
  }
  Procs& api = Api();
  ICONINFO ii{};
  int32_t hx = 0, hy = 0;
  if (api.GetIconInfo(p.Cursor, &ii)) {
    hx = static_cast<int32_t>(ii.xHotspot);
    hy = static_cast<int32_t>(ii.yHotspot);
  } else {
    // Leaves no stale bitmap handles for the cleanup below; the pointer is then drawn with a
    // hotspot of 0,0.
    ii = {};
  }
  // Goes from virtual-screen to bitmap coordinates: a pointer at 2000 on a monitor starting at
  // 1920 with a hotspot of 4 is drawn at 76.
  const int32_t x = p.X - display_.X - hx;
  const int32_t y = p.Y - display_.Y - hy;
  if (api.DrawIconEx(memDC_, x, y, p.Cursor, 0, 0, 0, nullptr, drawNormal)) {
    note(fmt::format("drew the pointer at {},{} (hotspot {},{}, pointer at {},{})", x, y, hx, hy,
                     p.X, p.Y));
  } else {
    note(fmt::format("DrawIconEx failed at {},{}: {}", x, y, api.ErrorText()));
  }
  // GetIconInfo hands out copies of the bitmaps that the caller must delete; otherwise every Grab
  // with a pointer would leak GDI objects.
  if (ii.hbmMask) api.DeleteObject(ii.hbmMask);
  if (ii.hbmColor) api.DeleteObject(ii.hbmColor);
}

void Screen::note(std::string text) {
  // A separate mutex, so that PointerNote need not wait for a Grab that holds mu_.
  std::lock_guard lk(noteMu_);
  pointerNote_ = std::move(text);
}

std::string Screen::PointerNote() {
  std::lock_guard lk(noteMu_);
  return pointerNote_;
}

std::pair<int, int> Screen::Size() {
  std::lock_guard lk(mu_);
  return {w_, h_};
}

capture::Display Screen::Display() {
  std::lock_guard lk(mu_);
  return display_;
}

// True means the geometry changed. The lock is dropped while the monitors are listed, so a Grab
// can go on meanwhile, and closed_ is tested again because Close may have run in between.
Result<bool> Screen::Refresh() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return ErrClosed;
  }
  auto list = Displays();
  if (!list) return list.error();
  const VirtualRect vs = VirtualScreen();
  std::lock_guard lk(mu_);
  if (closed_) return ErrClosed;
  const capture::Display* found = nullptr;
  for (const capture::Display& d : *list) {
    if (equalFold(d.Device, display_.Device)) {
      found = &d;
      break;
    }
  }
  if (!found) return Errorf("capture: monitor {} is gone", display_.Device);
  const bool changed = found->X != display_.X || found->Y != display_.Y || found->W != display_.W ||
                       found->H != display_.H || (!found->Primary && vs != virtual_);
  // screen_ is null after an earlier rebuild or GetDC failed; the surfaces are then built again
  // even if the geometry is the same, and the result is false.
  if (changed || !screen_) {
    release();
    if (Error err = build(*found, vs)) {
      release();
      return err;
    }
    return changed;
  }
  Procs& api = Api();
  // With the geometry unchanged only the screen DC is renewed; the bitmap stays, so the caller's
  // frames still fit.
  api.ReleaseDC(nullptr, screen_);
  screen_ = api.GetDC(nullptr);
  if (!screen_) return Error("capture: GetDC failed");
  display_ = *found;
  virtual_ = vs;
  return false;
}

// An atomic flag, so the switch does not wait for a running Grab.
void Screen::SetCursorVisible(bool on) { pointer_.store(on); }

void Screen::SetLayered(bool on) { noBlt_.store(!on); }

void Screen::SetPointerSource(PointerSource src) {
  std::lock_guard lk(mu_);
  pointerSource_ = std::move(src);
}

void Screen::Close() {
  // Waits for a running Grab to finish before its surfaces go. Closing twice does no harm, since
  // release skips cleared handles.
  std::lock_guard lk(mu_);
  release();
  closed_ = true;
}

}  // namespace vl::capture

/*
 * Simulates, in memory, the part of the Windows desktop that the procedure table covers: screen
 * copying, the cursor, keyboard layouts and input, and the clipboard. The one Desktop puts its
 * static functions in the table, so code calling through the table reaches them as it would reach
 * the system's. Those functions share one State behind one mutex, where handles are plain numbers
 * that look up entries in maps. A caller first sets the scene (monitors, picture, cursor, layout,
 * planned failures), then runs its code, then reads back what was sent, copied or left unreleased.
 * Reset returns to an empty desktop between uses.
 */
#include "win32/sim.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace vl::win32::sim {

namespace {

// Keyboard layouts, as the system's layout tables give them: for each key its scan
// code (0xE0 in the high byte for an extended key), its virtual-key code, and the
// characters it types alone, with Shift and with AltGr.
struct KeyDef {
  UINT scan;
  UINT vk;
  // A zero means that the key types nothing at that level.
  char16_t plain = 0, shift = 0, altgr = 0;
};

struct Layout {
  const char* name;
  uintptr_t hkl;
  std::vector<KeyDef> keys;
};

// The keys that type no character or the same one in every layout. The keypad's
// keys without the extended prefix are Num Lock's navigation keys, as the system's
// tables have them.
const std::vector<KeyDef>& fixedKeys() {
  // Some virtual-key codes stand here twice, such as 0x24 at 0x47 and at 0xE047. Both scan codes
  // have the same low byte, so a search by virtual-key code that drops the prefix gives 0x47
  // whichever entry it meets first.
  static const std::vector<KeyDef> keys = {
      {0x01, 0x1B}, {0x0E, 0x08, u'\b'}, {0x0F, 0x09, u'\t'}, {0x1C, 0x0D, u'\r'},
      {0x1D, 0xA2}, {0x2A, 0xA0}, {0x36, 0xA1}, {0x38, 0xA4}, {0x39, 0x20, u' ', u' '},
      {0x3A, 0x14}, {0x3B, 0x70}, {0x3C, 0x71}, {0x3D, 0x72}, {0x3E, 0x73}, {0x3F, 0x74},
      {0x40, 0x75}, {0x41, 0x76}, {0x42, 0x77}, {0x43, 0x78}, {0x44, 0x79}, {0x57, 0x7A},
      {0x58, 0x7B}, {0x45, 0x90}, {0x46, 0x91}, {0x37, 0x6A}, {0x4A, 0x6D}, {0x4E, 0x6B},
      {0x47, 0x24}, {0x48, 0x26}, {0x49, 0x21}, {0x4B, 0x25}, {0x4C, 0x0C}, {0x4D, 0x27},
      {0x4F, 0x23}, {0x50, 0x28}, {0x51, 0x22}, {0x52, 0x2D}, {0x53, 0x2E},
      {0xE01C, 0x0D}, {0xE01D, 0xA3}, {0xE038, 0xA5}, {0xE035, 0x6F}, {0xE047, 0x24},
      {0xE048, 0x26}, {0xE049, 0x21}, {0xE04B, 0x25}, {0xE04D, 0x27}, {0xE04F, 0x23},
      {0xE050, 0x28}, {0xE051, 0x22}, {0xE052, 0x2D}, {0xE053, 0x2E}, {0xE05B, 0x5B},
      {0xE05C, 0x5C}, {0xE05D, 0x5D},
  };
  return keys;
}

// Virtual-key codes that no key has as its own but that name one: the sided
// modifiers' generic codes and the keypad's Num Lock codes.
const std::map<UINT, UINT>& sharedScans() {
  // These serve only the way from virtual-key code to scan code. The way back differs: 0x60 gives
  // scan 0x52, but scan 0x52 gives 0x2D, its code in fixedKeys.
  static const std::map<UINT, UINT> m = {
      {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38}, {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50},
      {0x63, 0x51}, {0x64, 0x4B}, {0x65, 0x4C}, {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48},
      {0x69, 0x49}, {0x6E, 0x53},
  };
  return m;
}

// A row of keys from scan code `scan` on. A key's virtual-key code is its letter,
// else its digit (alone or shifted), else the next of `vks`.
void row(std::vector<KeyDef>& out, UINT scan, std::u16string_view plain,
         std::u16string_view shift, std::initializer_list<UINT> vks) {
  // The caller must give exactly enough codes in vks, in key order, since the iterator is not
  // checked against the end. In the French digit row ten keys take their digit from the shifted
  // character, and the last two use up 0xDB and 0xBB.
  auto vk = vks.begin();
  for (size_t i = 0; i < plain.size(); i++) {
    // The shifted row may be shorter than the plain one: the last key of the French row at 0x1E
    // has no shifted character and gets 0. Indexing goes by UTF-16 unit, so each character in a
    // row must fit in one.
    const char16_t p = plain[i], sh = i < shift.size() ? shift[i] : 0;
    KeyDef k{scan + static_cast<UINT>(i), 0, p, sh};
    if (p >= u'a' && p <= u'z') {
      k.vk = p - u'a' + 'A';
    } else if (p >= u'0' && p <= u'9') {
      k.vk = p;
    } else if (sh >= u'0' && sh <= u'9') {
      // The French key at 0x02 types & alone and 1 with Shift, so its code is that of the digit 1.
      k.vk = sh;
    } else {
      k.vk = *vk++;
    }
    out.push_back(k);
  }
}

// Runs after the rows, because it only fills in keys that exist already; a scan code with no key
// is passed over silently. For German, 0x10 is the Q key, so AltGr with Q types @.
void altgr(std::vector<KeyDef>& keys, std::initializer_list<std::pair<UINT, char16_t>> chars) {
  for (auto [scan, ch] : chars) {
    for (KeyDef& k : keys) {
      if (k.scan == scan) k.altgr = ch;
    }
  }
}

const std::vector<Layout>& layouts() {
  // Built on first use and not changed afterwards, so the pointers and references handed out below
  // stay good and need no lock. The US layout must stay first: layoutOf falls back to front(), and
  // getKeyboardLayout gives it to background threads.
  static const std::vector<Layout> all = [] {
    std::vector<Layout> ls;
    {
      Layout us{"us", 0x04090409, {}};
      row(us.keys, 0x02, u"1234567890-=", u"!@#$%^&*()_+", {0xBD, 0xBB});
      row(us.keys, 0x10, u"qwertyuiop[]", u"QWERTYUIOP{}", {0xDB, 0xDD});
      row(us.keys, 0x1E, u"asdfghjkl;'`", u"ASDFGHJKL:\"~", {0xBA, 0xDE, 0xC0});
      row(us.keys, 0x2B, u"\\zxcvbnm,./", u"|ZXCVBNM<>?", {0xDC, 0xBC, 0xBE, 0xBF});
      // The US layout types a backslash on two keys. The one at 0x2B was added earlier, so
      // vkKeyScanExW answers with its 0xDC and not with 0xE2.
      row(us.keys, 0x56, u"\\", u"|", {0xE2});
      ls.push_back(std::move(us));
    }
    {
      Layout de{"de", 0x04070407, {}};
      row(de.keys, 0x02, u"1234567890ß´", u"!\"§$%&/()=?`", {0xDB, 0xDD});
      row(de.keys, 0x10, u"qwertzuiopü+", u"QWERTZUIOPÜ*", {0xBA, 0xBB});
      row(de.keys, 0x1E, u"asdfghjklöä^", u"ASDFGHJKLÖÄ°", {0xC0, 0xDE, 0xDC});
      row(de.keys, 0x2B, u"#yxcvbnm,.-", u"'YXCVBNM;:_", {0xBF, 0xBC, 0xBE, 0xBD});
      row(de.keys, 0x56, u"<", u">", {0xE2});
      altgr(de.keys, {{0x10, u'@'}, {0x12, u'€'}, {0x03, u'²'}, {0x08, u'{'}, {0x09, u'['},
                      {0x0A, u']'}, {0x0B, u'}'}, {0x0C, u'\\'}, {0x1B, u'~'}, {0x56, u'|'}});
      ls.push_back(std::move(de));
    }
    {
      Layout fr{"fr", 0x040C040C, {}};
      row(fr.keys, 0x02, u"&é\"'(-è_çà)=", u"1234567890°+", {0xDB, 0xBB});
      row(fr.keys, 0x10, u"azertyuiop^$", u"AZERTYUIOP¨£", {0xDD, 0xBA});
      row(fr.keys, 0x1E, u"qsdfghjklmù²", u"QSDFGHJKLM%", {0xC0, 0xDE});
      row(fr.keys, 0x2B, u"*wxcvbn,;:!", u"µWXCVBN?./§", {0xDC, 0xBC, 0xBE, 0xBF, 0xDF});
      row(fr.keys, 0x56, u"<", u">", {0xE2});
      altgr(fr.keys, {{0x0B, u'@'}, {0x12, u'€'}, {0x03, u'~'}, {0x04, u'#'}, {0x05, u'{'},
                      {0x06, u'['}, {0x08, u'`'}, {0x09, u'\\'}, {0x0A, u'^'}, {0x0C, u']'},
                      {0x0D, u'}'}});
      ls.push_back(std::move(fr));
    }
    {
      // The Latin letters' virtual-key codes on Cyrillic letters, as the system has
      // them; no key types a Latin letter.
      Layout ru{"ru", 0x04190419, {}};
      row(ru.keys, 0x02, u"1234567890-=", u"!\"№;%:?*()_+", {0xBD, 0xBB});
      row(ru.keys, 0x10, u"йцукенгшщзхъ", u"ЙЦУКЕНГШЩЗХЪ",
          {'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', 0xDB, 0xDD});
      row(ru.keys, 0x1E, u"фывапролджэё", u"ФЫВАПРОЛДЖЭЁ",
          {'A', 'S', 'D', 'F', 'G', 'H', 'J', 'K', 'L', 0xBA, 0xDE, 0xC0});
      row(ru.keys, 0x2B, u"\\ячсмитьбю.", u"/ЯЧСМИТЬБЮ,",
          {0xDC, 'Z', 'X', 'C', 'V', 'B', 'N', 'M', 0xBC, 0xBE, 0xBF});
      ls.push_back(std::move(ru));
    }
    return ls;
  }();
  return all;
}

// Gives null for an unknown name, which SetLayout turns into a refusal and LayoutHandle into a
// null handle.
const Layout* layoutNamed(std::string_view name) {
  for (const Layout& l : layouts()) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

// The layout of a handle; the US one for any handle the simulation never gave.
const Layout& layoutOf(HKL hkl) {
  for (const Layout& l : layouts()) {
    if (reinterpret_cast<uintptr_t>(hkl) == l.hkl) return l;
  }
  return layouts().front();
}

// The foreground window, and the thread that made it.
const uintptr_t foregroundWindow = 0x7000;
// Only this thread gets the layout chosen with SetLayout. A caller finds it by asking for the
// foreground window, then that window's thread, then the thread's layout.
const DWORD foregroundThread = 0x77;

}  // namespace

// An entry behind a device context or bitmap handle. The kind decides which of the other fields
// mean anything, and find() checks it, so a handle of the wrong kind is refused like an unknown
// one.
struct Desktop::Object {
  enum Kind { ScreenDC, MemDC, DIB, IconBitmap } kind;
  // A handle and not a pointer. It may also be stockBitmap, which has no entry in the objects map.
  uintptr_t selected = 0;  // MemDC: the bitmap selected into it
  int w = 0, h = 0;        // DIB
  bool topDown = true;
  // Owned here, so erasing the entry also ends the pointer that createDIBSection gave its caller.
  std::unique_ptr<uint32_t[]> pixels;
};

// Movable memory: its bytes, how often it is locked, whether the clipboard owns it.
struct global {
  // Sized once, when the block is made, and not resized after that, so pointers from globalLock
  // hold until the entry is erased.
  std::vector<uint8_t> bytes;
  int locks = 0;
  // Once set, globalFree refuses the block and LiveGlobals no longer counts it.
  bool clipboard = false;
};

struct Desktop::State {
  // Guards every field below. The helper methods expect it to be held already and must not take it
  // themselves, as a std::mutex cannot be locked twice by one thread.
  std::mutex mu;
  std::vector<Monitor> monitors;
  Picture picture;
  Cursor cursor;
  bool optional = true;
  BOOL awarenessResult = 1;
  // A planned failure: how many calls still pass first, then how many fail.
  struct planned {
    int after = 0, times = 0;
  };
  // The transparent comparison lets failing() search by string_view without building a string.
  std::map<std::string, planned, std::less<>> fails;
  // The most inputs one SendInput call takes; a negative number means no limit.
  int sendLimit = -1;
  std::string layout = "us";  // the foreground window's
  std::vector<std::vector<INPUT>> sent;
  std::map<uintptr_t, Object> objects;
  // Counting starts well above stockBitmap and cursorHandle, so no object's handle can be mistaken
  // for either.
  uintptr_t next = 0x1000;
  DWORD lastRop = 0;
  BITMAPINFOHEADER lastHeader{};
  std::vector<intptr_t> awareness;
  int dpiAware = 0;
  // The text of the latest failure. Success leaves it alone, so it means something only right
  // after a call that failed.
  std::string lastError;
  // The clipboard: whether open, its data by format, its sequence number; and the
  // movable memory.
  bool clipOpen = false;
  // Each handle in here must also be in globals: ClipboardText looks it up with at(), which throws
  // if the entry is gone.
  std::map<UINT, uintptr_t> clip;
  DWORD clipSeq = 1;
  std::map<uintptr_t, global> globals;
  uintptr_t nextGlobal = 0x100000;

  // Frees the clipboard's data (it is emptied or replaced).
  void dropClip(UINT format) {
    auto it = clip.find(format);
    if (it == clip.end()) return;
    // The block goes together with its format, so a handle or locked pointer that a reader kept
    // from getClipboardData ends here.
    globals.erase(it->second);
    clip.erase(it);
  }
  void emptyClip() {
    while (!clip.empty()) dropClip(clip.begin()->first);
    // Goes up even if the clipboard was empty already.
    clipSeq++;
  }

  // Whether a planned failure of proc is due now; records the error text if so.
  bool failing(std::string_view proc) {
    auto it = fails.find(proc);
    if (it == fails.end() || it->second.times <= 0) return false;
    // With Fail("BitBlt", 2, 1) the first call passes and uses up `after`, the second and third
    // fail, and the fourth passes again because `times` has reached 0.
    if (it->second.after > 0) {
      it->second.after--;
      return false;
    }
    it->second.times--;
    lastError = "simulated failure of " + std::string(proc);
    return true;
  }
  // Returns false so that a function giving a BOOL can record the text and return 0 in one
  // statement. Functions that return a handle follow the call with a comma and nullptr, since the
  // false itself is no use to them.
  bool fail(std::string text) {
    lastError = std::move(text);
    return false;
  }
  Object* find(HANDLE h, Object::Kind k) {
    auto it = objects.find(reinterpret_cast<uintptr_t>(h));
    return it != objects.end() && it->second.kind == k ? &it->second : nullptr;
  }
  // Every call gives a new number; a handle is not used again after its object is deleted.
  HANDLE add(Object o) {
    const uintptr_t h = next;
    next += 0x10;
    objects.emplace(h, std::move(o));
    return reinterpret_cast<HANDLE>(h);
  }
  // The colour of one desktop point. Right and bottom edges lie outside a monitor, and a point on
  // no monitor is 0, as is every point while no picture is set. The picture function runs with the
  // lock held, so it must not call the desktop functions that take it.
  uint32_t at(int x, int y) const {
    for (const Monitor& m : monitors) {
      if (x >= m.Rect.left && x < m.Rect.right && y >= m.Rect.top && y < m.Rect.bottom) {
        return picture ? picture(x, y) : 0;
      }
    }
    return 0;
  }
};

namespace {
// The stock 1x1 bitmap every new memory device context holds.
const uintptr_t stockBitmap = 0x10;
// The pointer's handle while one is set.
const uintptr_t cursorHandle = 0x20;
}  // namespace

// Made once and never destroyed, so that a task still running while the process
// exits finds it.
Desktop::State& Desktop::state() {
  static auto* s = new State;
  return *s;
}

Desktop& Desktop::Get() {
  // The constructor runs inside this initialisation, so neither it nor Reset, which it calls, may
  // call Get().
  static auto* d = new Desktop;
  return *d;
}

Desktop::Desktop() {
  procs_.GetDC.set(getDC);
  procs_.ReleaseDC.set(releaseDC);
  procs_.EnumDisplayMonitors.set(enumDisplayMonitors);
  procs_.GetMonitorInfoW.set(getMonitorInfoW);
  procs_.GetSystemMetrics.set(getSystemMetrics);
  procs_.DrawIconEx.set(drawIconEx);
  procs_.GetCursorInfo.set(getCursorInfo);
  procs_.GetIconInfo.set(getIconInfo);
  procs_.SetProcessDpiAwarenessContext.set(setProcessDpiAwarenessContext);
  procs_.SetProcessDPIAware.set(setProcessDPIAware);
  procs_.SendInput.set(sendInput);
  procs_.GetForegroundWindow.set(getForegroundWindow);
  procs_.GetWindowThreadProcessId.set(getWindowThreadProcessId);
  procs_.GetKeyboardLayout.set(getKeyboardLayout);
  procs_.VkKeyScanExW.set(vkKeyScanExW);
  procs_.MapVirtualKeyExW.set(mapVirtualKeyExW);
  procs_.CreateCompatibleDC.set(createCompatibleDC);
  procs_.CreateDIBSection.set(createDIBSection);
  procs_.SelectObject.set(selectObject);
  procs_.DeleteObject.set(deleteObject);
  procs_.DeleteDC.set(deleteDC);
  procs_.BitBlt.set(bitBlt);
  procs_.GetDpiForMonitor.set(getDpiForMonitor);
  procs_.OpenClipboard.set(openClipboard);
  procs_.CloseClipboard.set(closeClipboard);
  procs_.EmptyClipboard.set(emptyClipboard);
  procs_.GetClipboardData.set(getClipboardData);
  procs_.SetClipboardData.set(setClipboardData);
  procs_.IsClipboardFormatAvailable.set(isClipboardFormatAvailable);
  procs_.GetClipboardSequenceNumber.set(getClipboardSequenceNumber);
  procs_.GlobalAlloc.set(globalAlloc);
  procs_.GlobalLock.set(globalLock);
  procs_.GlobalUnlock.set(globalUnlock);
  procs_.GlobalFree.set(globalFree);
  procs_.GlobalSize.set(globalSize);
  procs_.LastError = lastError;
  // The first user thus starts from the same settings as one who calls Reset later.
  Reset();
}

void Desktop::Reset() {
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    s.monitors.clear();
    s.picture = nullptr;
    s.cursor = Cursor{};
    s.cursor.Showing = false;
    s.awarenessResult = 1;
    s.fails.clear();
    s.sendLimit = -1;
    s.layout = "us";
    s.sent.clear();
    // The handle counters are left running on purpose of nothing below: a handle kept from before
    // a Reset finds no entry afterwards, instead of naming a new object.
    s.objects.clear();
    s.lastRop = 0;
    s.lastHeader = {};
    s.awareness.clear();
    s.dpiAware = 0;
    s.lastError.clear();
    s.clipOpen = false;
    s.clip.clear();
    s.clipSeq = 1;
    s.globals.clear();
  }
  // This changes the procedure table, which is not part of State, so it stays outside the locked
  // block.
  SetOptional(true);
}

void Desktop::SetMonitors(std::vector<Monitor> ms) {
  std::lock_guard lk(state().mu);
  state().monitors = std::move(ms);
}
void Desktop::SetPicture(Picture p) {
  std::lock_guard lk(state().mu);
  state().picture = std::move(p);
}
void Desktop::SetCursor(Cursor c) {
  std::lock_guard lk(state().mu);
  state().cursor = std::move(c);
}
// With false, the two entries become null, as on a system without these procedures; the other
// entries are not touched.
void Desktop::SetOptional(bool present) {
  procs_.SetProcessDpiAwarenessContext.set(present ? setProcessDpiAwarenessContext : nullptr);
  procs_.GetDpiForMonitor.set(present ? getDpiForMonitor : nullptr);
}
void Desktop::SetAwarenessResult(BOOL r) {
  std::lock_guard lk(state().mu);
  state().awarenessResult = r;
}
void Desktop::Fail(std::string_view proc, int times, int after) {
  std::lock_guard lk(state().mu);
  // A new plan replaces the old one for the same name, and times of 0 cancels it. The name must be
  // spelled as the simulated function passes it to failing(), such as "GetMonitorInfoW"; for a
  // function that does not ask, like ReleaseDC, a plan has no effect.
  state().fails[std::string(proc)] = {after, times};
}
void Desktop::SetSendInputLimit(int n) {
  std::lock_guard lk(state().mu);
  state().sendLimit = n;
}
bool Desktop::SetLayout(std::string_view name) {
  // Refusing unknown names here keeps the stored name valid, and getKeyboardLayout uses the layout
  // it finds without a null check.
  if (!layoutNamed(name)) return false;
  std::lock_guard lk(state().mu);
  state().layout = std::string(name);
  return true;
}
HKL Desktop::LayoutHandle(std::string_view name) {
  const Layout* l = layoutNamed(name);
  return reinterpret_cast<HKL>(l ? l->hkl : 0);
}
std::vector<std::vector<INPUT>> Desktop::Sent() {
  std::lock_guard lk(state().mu);
  return state().sent;
}
void Desktop::ClearSent() {
  std::lock_guard lk(state().mu);
  state().sent.clear();
}
// Counts device contexts and bitmaps not yet given back, so code that cleans up after itself
// brings the number back to where it was.
int Desktop::LiveObjects() {
  std::lock_guard lk(state().mu);
  return static_cast<int>(state().objects.size());
}
DWORD Desktop::LastRop() {
  std::lock_guard lk(state().mu);
  return state().lastRop;
}
BITMAPINFOHEADER Desktop::LastHeader() {
  std::lock_guard lk(state().mu);
  return state().lastHeader;
}
std::vector<intptr_t> Desktop::AwarenessCalls() {
  std::lock_guard lk(state().mu);
  return state().awareness;
}
int Desktop::DPIAwareCalls() {
  std::lock_guard lk(state().mu);
  return state().dpiAware;
}

HDC Desktop::getDC(HWND wnd) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (wnd != nullptr) return s.fail("the simulation has no windows"), nullptr;
  if (s.failing("GetDC")) return nullptr;
  return s.add({Object::ScreenDC});
}

int Desktop::releaseDC(HWND, HDC dc) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.find(dc, Object::ScreenDC)) return 0;
  s.objects.erase(reinterpret_cast<uintptr_t>(dc));
  return 1;
}

BOOL Desktop::enumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC fn, LPARAM data) {
  std::vector<Monitor> ms;
  {
    State& s = state();
    std::lock_guard lk(s.mu);
    if (dc != nullptr || clip != nullptr) return s.fail("the simulation enumerates whole desktops");
    if (s.failing("EnumDisplayMonitors")) return 0;
    ms = s.monitors;
  }
  // The callback calls back into the desktop, so it runs without the lock.
  for (size_t i = 0; i < ms.size(); i++) {
    // The callback gets a copy of the rectangle, so writing to it does not change the monitor.
    RECT r = ms[i].Rect;
    // The handle is the position plus one, which keeps 0 free as the invalid handle;
    // getMonitorInfoW and getDpiForMonitor subtract the one again. A callback that returns 0 ends
    // the round, yet the call still counts as a success.
    if (!fn(reinterpret_cast<HMONITOR>(i + 1), nullptr, &r, data)) break;
  }
  return 1;
}

BOOL Desktop::getMonitorInfoW(HMONITOR m, MONITORINFOEXW* info) {
  State& s = state();
  std::lock_guard lk(s.mu);
  const uintptr_t i = reinterpret_cast<uintptr_t>(m);
  if (i == 0 || i > s.monitors.size()) return s.fail("invalid monitor handle");
  // The caller must set cbSize before the call. Wrong arguments are turned away before failing()
  // is asked, so such a call does not use up a planned failure.
  if (info->cbSize != sizeof(MONITORINFOEXW)) return s.fail("the parameter is incorrect");
  if (s.failing("GetMonitorInfoW")) return 0;
  const Monitor& mon = s.monitors[i - 1];
  info->rcMonitor = mon.Rect;
  info->rcWork = mon.Rect;
  info->dwFlags = mon.Primary ? MONITORINFOF_PRIMARY : 0;
  std::memset(info->szDevice, 0, sizeof info->szDevice);
  const std::u16string dev = ToUTF16(mon.Device);
  // At most 31 units are copied, so that a long name still ends in one of the zeros just written.
  std::copy_n(dev.begin(), std::min<size_t>(dev.size(), 31), info->szDevice);
  return 1;
}

int Desktop::getSystemMetrics(int index) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.monitors.empty()) return 0;
  // Grows to the smallest rectangle around all monitors. With one from 0 to 1920 and another from
  // -1280 to 0, index 76 gives -1280 and index 78 gives 3200.
  RECT b = s.monitors[0].Rect;
  for (const Monitor& m : s.monitors) {
    b.left = std::min(b.left, m.Rect.left);
    b.top = std::min(b.top, m.Rect.top);
    b.right = std::max(b.right, m.Rect.right);
    b.bottom = std::max(b.bottom, m.Rect.bottom);
  }
  switch (index) {
    case 76: return b.left;
    case 77: return b.top;
    case 78: return b.right - b.left;
    case 79: return b.bottom - b.top;
  }
  return 0;
}

BOOL Desktop::drawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH brush,
                         UINT flags) {
  State& s = state();
  std::lock_guard lk(s.mu);
  Object* mem = s.find(dc, Object::MemDC);
  if (!mem || reinterpret_cast<uintptr_t>(icon) != cursorHandle) return s.fail("invalid handle");
  if (cx != 0 || cy != 0 || step != 0 || brush != nullptr || flags != 3) {
    return s.fail("the simulation draws only whole icons with DI_NORMAL");
  }
  if (s.failing("DrawIconEx")) return 0;
  // A device context that still holds the stock bitmap ends here, since that handle has no entry.
  auto it = s.objects.find(mem->selected);
  if (it == s.objects.end()) return s.fail("no bitmap to draw into");
  Object& dib = it->second;
  const Cursor& c = s.cursor;
  for (int j = 0; j < c.H; j++) {
    for (int i = 0; i < c.W; i++) {
      const uint32_t px = c.Pixels[static_cast<size_t>(j) * c.W + i];
      const int tx = x + i, ty = y + j;
      // A pixel whose top byte is 0 leaves the bitmap as it was; any other replaces it whole, with
      // no blending. Parts that stick out past the bitmap are cut off.
      if ((px >> 24) == 0 || tx < 0 || ty < 0 || tx >= dib.w || ty >= dib.h) continue;
      const int row = dib.topDown ? ty : dib.h - 1 - ty;
      dib.pixels[static_cast<size_t>(row) * dib.w + tx] = px;
    }
  }
  return 1;
}

BOOL Desktop::getCursorInfo(CURSORINFO* ci) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (ci->cbSize != sizeof(CURSORINFO)) return s.fail("the parameter is incorrect");
  if (s.failing("GetCursorInfo")) return 0;
  ci->flags = s.cursor.Showing ? CURSOR_SHOWING : 0;
  // A cursor without width has no handle, even when it is marked as showing.
  ci->hCursor = s.cursor.W > 0 ? reinterpret_cast<HCURSOR>(cursorHandle) : nullptr;
  ci->ptScreenPos = {s.cursor.X, s.cursor.Y};
  return 1;
}

BOOL Desktop::getIconInfo(HICON icon, ICONINFO* info) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (reinterpret_cast<uintptr_t>(icon) != cursorHandle) return s.fail("invalid cursor handle");
  if (s.failing("GetIconInfo")) return 0;
  info->fIcon = 0;
  info->xHotspot = static_cast<DWORD>(s.cursor.HotX);
  info->yHotspot = static_cast<DWORD>(s.cursor.HotY);
  // Two new bitmaps on each call, which belong to the caller. Both need deleteObject, or
  // LiveObjects stays two higher.
  info->hbmMask = s.add({Object::IconBitmap});
  info->hbmColor = s.add({Object::IconBitmap});
  return 1;
}

BOOL Desktop::setProcessDpiAwarenessContext(HANDLE ctx) {
  State& s = state();
  std::lock_guard lk(s.mu);
  // Noted before the result is decided, so AwarenessCalls also lists calls that were refused.
  s.awareness.push_back(reinterpret_cast<intptr_t>(ctx));
  if (!s.awarenessResult) s.lastError = "access is denied";
  return s.awarenessResult;
}

BOOL Desktop::setProcessDPIAware() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.dpiAware++;
  return 1;
}

UINT Desktop::sendInput(UINT n, INPUT* in, int size) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (size != static_cast<int>(sizeof(INPUT))) return s.fail("the parameter is incorrect"), 0;
  // Recorded ahead of the planned failure and the limit, so Sent shows what was attempted and not
  // what was accepted. With a limit of 2, a call with 5 inputs returns 2 but leaves all 5 in the
  // record.
  s.sent.emplace_back(in, in + n);
  if (s.failing("SendInput")) return 0;
  if (s.sendLimit >= 0 && n > static_cast<UINT>(s.sendLimit)) {
    s.lastError = "input was blocked by another thread";
    return static_cast<UINT>(s.sendLimit);
  }
  return n;
}

HWND Desktop::getForegroundWindow() { return reinterpret_cast<HWND>(foregroundWindow); }

DWORD Desktop::getWindowThreadProcessId(HWND wnd, DWORD* pid) {
  // Any other window gives thread 0 and leaves *pid unwritten.
  if (reinterpret_cast<uintptr_t>(wnd) != foregroundWindow) return 0;
  if (pid) *pid = 0x1234;
  return foregroundThread;
}

// Thread 0 is the calling thread, which like every thread but the foreground
// window's keeps the layout it started with.
HKL Desktop::getKeyboardLayout(DWORD thread) {
  State& s = state();
  std::lock_guard lk(s.mu);
  const Layout* l = thread == foregroundThread ? layoutNamed(s.layout) : &layouts().front();
  return reinterpret_cast<HKL>(l->hkl);
}

SHORT Desktop::vkKeyScanExW(WCHAR ch, HKL hkl) {
  const Layout& l = layoutOf(hkl);
  // The plainest level wins: alone, then Shift, then AltGr (Control and Alt).
  for (int level = 0; level < 3; level++) {
    for (const std::vector<KeyDef>* keys : {&l.keys, &fixedKeys()}) {
      for (const KeyDef& k : *keys) {
        const char16_t at[] = {k.plain, k.shift, k.altgr};
        // The test for 0 is needed because absent characters are stored as 0 and would match.
        if (at[level] == ch && ch != 0) {
          // The high byte carries the modifiers: 1 for Shift, 6 for Control and Alt together. On
          // the German layout @ sits on Q at the third level, so the answer is 0x0651.
          static constexpr int states[] = {0, 1, 6};
          return static_cast<SHORT>((states[level] << 8) | k.vk);
        }
      }
    }
  }
  return -1;
}

UINT Desktop::mapVirtualKeyExW(UINT code, UINT type, HKL hkl) {
  const Layout& l = layoutOf(hkl);
  switch (type) {
    case 0: {  // MAPVK_VK_TO_VSC: the scan code without its extended prefix
      // Asked first, since these codes have no key of their own in the tables searched below.
      if (auto it = sharedScans().find(code); it != sharedScans().end()) return it->second;
      for (const std::vector<KeyDef>* keys : {&l.keys, &fixedKeys()}) {
        for (const KeyDef& k : *keys) {
          // The answer depends on the layout: the code for Z gives 0x2C on the US layout and 0x15
          // on the German one. Dropping the prefix makes left and right Control (0xA2 and 0xA3)
          // both give 0x1D.
          if (k.vk == code) return k.scan & 0xFF;
        }
      }
      return 0;
    }
    case 3:  // MAPVK_VSC_TO_VK_EX: the scan code with its extended prefix
      for (const std::vector<KeyDef>* keys : {&l.keys, &fixedKeys()}) {
        for (const KeyDef& k : *keys) {
          // Compared with the prefix included, so 0x1D gives 0xA2 and 0xE01D gives 0xA3.
          if (k.scan == code) return k.vk;
        }
      }
      return 0;
  }
  return 0;
}

HDC Desktop::createCompatibleDC(HDC dc) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.find(dc, Object::ScreenDC)) return s.fail("invalid device context"), nullptr;
  if (s.failing("CreateCompatibleDC")) return nullptr;
  Object o{Object::MemDC};
  // The first selectObject can then return a handle that the caller selects back before deleting
  // its own bitmap.
  o.selected = stockBitmap;
  return s.add(std::move(o));
}

HBITMAP Desktop::createDIBSection(HDC dc, const BITMAPINFO* bmi, UINT usage, void** bits,
                                  HANDLE section, DWORD offset) {
  State& s = state();
  std::lock_guard lk(s.mu);
  // Cleared before any check, so the caller finds null after every failure.
  if (bits) *bits = nullptr;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  // Kept even if the call is then refused, so LastHeader shows the latest request and not the
  // latest success.
  s.lastHeader = h;
  if (!s.find(dc, Object::MemDC) && !s.find(dc, Object::ScreenDC)) {
    return s.fail("invalid device context"), nullptr;
  }
  if (h.biSize != 40 || h.biPlanes != 1 || h.biBitCount != 32 || h.biCompression != BI_RGB ||
      usage != DIB_RGB_COLORS || section != nullptr || offset != 0 || h.biWidth < 1 ||
      h.biHeight == 0 || !bits) {
    return s.fail("the simulation makes only 32-bit RGB sections in memory"), nullptr;
  }
  if (s.failing("CreateDIBSection")) return nullptr;
  Object o{Object::DIB};
  o.w = h.biWidth;
  // A negative height asks for the top line first: -1080 makes a bitmap 1080 high with topDown
  // set.
  o.h = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  o.topDown = h.biHeight < 0;
  // The trailing parentheses set every pixel to 0.
  o.pixels.reset(new uint32_t[static_cast<size_t>(o.w) * o.h]());
  *bits = o.pixels.get();
  // Moving the object moves only the owner of the pixel array, not the array, so *bits stays right
  // until the bitmap is deleted or Reset runs.
  return s.add(std::move(o));
}

HGDIOBJ Desktop::selectObject(HDC dc, HGDIOBJ obj) {
  State& s = state();
  std::lock_guard lk(s.mu);
  Object* mem = s.find(dc, Object::MemDC);
  const uintptr_t o = reinterpret_cast<uintptr_t>(obj);
  // The stock bitmap needs its own test because find() would not know it.
  if (!mem || (o != stockBitmap && !s.find(obj, Object::DIB))) {
    return s.fail("invalid handle"), nullptr;
  }
  if (s.failing("SelectObject")) return nullptr;
  const uintptr_t old = mem->selected;
  mem->selected = o;
  return reinterpret_cast<HGDIOBJ>(old);
}

BOOL Desktop::deleteObject(HGDIOBJ obj) {
  State& s = state();
  std::lock_guard lk(s.mu);
  const uintptr_t o = reinterpret_cast<uintptr_t>(obj);
  auto it = s.objects.find(o);
  if (it == s.objects.end() || (it->second.kind != Object::DIB && it->second.kind != Object::IconBitmap)) {
    return s.fail("invalid handle");
  }
  // The caller must first select the old bitmap back or delete the device context; only then can
  // the bitmap go.
  for (auto& [h, other] : s.objects) {
    if (other.kind == Object::MemDC && other.selected == o) return s.fail("the bitmap is selected");
  }
  s.objects.erase(it);
  return 1;
}

BOOL Desktop::deleteDC(HDC dc) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.find(dc, Object::MemDC)) return s.fail("invalid handle");
  // The bitmap that was selected stays alive and still needs its own deleteObject.
  s.objects.erase(reinterpret_cast<uintptr_t>(dc));
  return 1;
}

BOOL Desktop::bitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.lastRop = rop;
  Object* mem = s.find(dst, Object::MemDC);
  if (!mem || !s.find(src, Object::ScreenDC)) return s.fail("invalid handle");
  // The high byte is left out of the comparison, so 0x40CC0020 also counts as a plain copy.
  // LastRop still gives the full value.
  if ((rop & 0x00FFFFFF) != 0x00CC0020) return s.fail("the simulation copies only");
  if (s.failing("BitBlt")) return 0;
  auto it = s.objects.find(mem->selected);
  if (it == s.objects.end()) return s.fail("no bitmap to copy into");
  Object& dib = it->second;
  for (int j = 0; j < h; j++) {
    for (int i = 0; i < w; i++) {
      const int tx = x + i, ty = y + j;
      if (tx < 0 || ty < 0 || tx >= dib.w || ty >= dib.h) continue;
      const int row = dib.topDown ? ty : dib.h - 1 - ty;
      // Source positions are desktop coordinates and may be negative, for a monitor left of or
      // above the origin.
      dib.pixels[static_cast<size_t>(row) * dib.w + tx] = s.at(sx + i, sy + j);
    }
  }
  return 1;
}

HRESULT Desktop::getDpiForMonitor(HMONITOR m, int type, UINT* x, UINT* y) {
  State& s = state();
  std::lock_guard lk(s.mu);
  const uintptr_t i = reinterpret_cast<uintptr_t>(m);
  const HRESULT fail = static_cast<HRESULT>(0x80070057);  // E_INVALIDARG
  // A monitor with a DPI of 0 stands for one whose DPI cannot be read. This path writes neither *x
  // nor *y and leaves the error text as it was.
  if (i == 0 || i > s.monitors.size() || type != 0 || s.monitors[i - 1].DPI == 0) return fail;
  *x = *y = s.monitors[i - 1].DPI;
  return 0;
}

void Desktop::CopyText(const std::u16string& units) {
  State& s = state();
  std::lock_guard lk(s.mu);
  // Works without opening the clipboard and even while it is open. The number rises here and again
  // at the end, by two in all, so compare it for change and do not count copies with it.
  s.emptyClip();
  global g;
  // One unit more than the text, for the closing zero: "ab" takes 6 bytes.
  g.bytes.resize((units.size() + 1) * 2);
  std::memcpy(g.bytes.data(), units.data(), units.size() * 2);
  g.clipboard = true;
  const uintptr_t h = s.nextGlobal;
  s.nextGlobal += 0x10;
  s.globals.emplace(h, std::move(g));
  s.clip[CF_UNICODETEXT] = h;
  s.clipSeq++;
}

void Desktop::CopyOther(UINT format) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.emptyClip();
  global g;
  // Filler bytes; only the presence of the format matters to this function.
  g.bytes.assign(16, 0xAB);
  g.clipboard = true;
  const uintptr_t h = s.nextGlobal;
  s.nextGlobal += 0x10;
  s.globals.emplace(h, std::move(g));
  s.clip[format] = h;
  s.clipSeq++;
}

std::optional<std::u16string> Desktop::ClipboardText() {
  State& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.clip.find(CF_UNICODETEXT);
  if (it == s.clip.end()) return std::nullopt;
  const std::vector<uint8_t>& b = s.globals.at(it->second).bytes;
  std::u16string out(b.size() / 2, u'\0');
  std::memcpy(out.data(), b.data(), out.size() * 2);
  // The text ends at the first zero, as the block may be larger than the text. Without a zero,
  // find() gives the largest size_t and min() keeps the whole length.
  out.resize(std::min(out.size(), out.find(u'\0')));
  return out;
}

DWORD Desktop::ClipboardSequence() {
  std::lock_guard lk(state().mu);
  return state().clipSeq;
}

bool Desktop::ClipboardOpen() {
  std::lock_guard lk(state().mu);
  return state().clipOpen;
}

int Desktop::LiveGlobals() {
  std::lock_guard lk(state().mu);
  int n = 0;
  // Counts only memory that a caller allocated and has neither freed nor handed to the clipboard.
  for (const auto& [_, g] : state().globals) n += g.clipboard ? 0 : 1;
  return n;
}

BOOL Desktop::openClipboard(HWND) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.failing("OpenClipboard")) return 0;
  // Only one opener at a time, whoever it is: a second open fails until closeClipboard, even from
  // the same thread.
  if (s.clipOpen) return s.fail("access is denied (the clipboard is open)");
  s.clipOpen = true;
  return 1;
}

BOOL Desktop::closeClipboard() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.clipOpen) return s.fail("the clipboard is not open");
  s.clipOpen = false;
  return 1;
}

BOOL Desktop::emptyClipboard() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.clipOpen) return s.fail("the clipboard is not open");
  if (s.failing("EmptyClipboard")) return 0;
  s.emptyClip();
  return 1;
}

HANDLE Desktop::getClipboardData(UINT format) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.clipOpen) return s.fail("the clipboard is not open"), nullptr;
  auto it = s.clip.find(format);
  if (it == s.clip.end()) return s.fail("the clipboard holds no data of that format"), nullptr;
  // The memory still belongs to the clipboard: the caller may lock and read it, but globalFree
  // refuses it.
  return reinterpret_cast<HANDLE>(it->second);
}

HANDLE Desktop::setClipboardData(UINT format, HANDLE data) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.clipOpen) return s.fail("the clipboard is not open"), nullptr;
  auto it = s.globals.find(reinterpret_cast<uintptr_t>(data));
  // Every failure up to the next line leaves the memory with the caller, who must then free it.
  // Ownership passes only on success.
  if (it == s.globals.end() || it->second.clipboard) return s.fail("invalid handle"), nullptr;
  if (s.failing("SetClipboardData")) return nullptr;
  // This cannot erase the entry that `it` points to, because a block the clipboard owns was
  // refused above, and erasing another map entry leaves `it` valid.
  s.dropClip(format);
  it->second.clipboard = true;
  s.clip[format] = it->first;
  s.clipSeq++;
  return data;
}

BOOL Desktop::isClipboardFormatAvailable(UINT format) {
  // Needs no open clipboard, unlike getClipboardData.
  std::lock_guard lk(state().mu);
  return state().clip.count(format) ? 1 : 0;
}

DWORD Desktop::getClipboardSequenceNumber() {
  std::lock_guard lk(state().mu);
  return state().clipSeq;
}

HGLOBAL Desktop::globalAlloc(UINT flags, SIZE_T n) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (flags != GMEM_MOVEABLE) return s.fail("the simulation hands out movable memory only"), nullptr;
  if (s.failing("GlobalAlloc")) return nullptr;
  const uintptr_t h = s.nextGlobal;
  s.nextGlobal += 0x10;
  s.globals[h].bytes.assign(n, 0);
  return reinterpret_cast<HGLOBAL>(h);
}

void* Desktop::globalLock(HGLOBAL h) {
  State& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.globals.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.globals.end()) return s.fail("invalid handle"), nullptr;
  if (s.failing("GlobalLock")) return nullptr;
  // Locks are counted, so each globalLock needs its own globalUnlock.
  it->second.locks++;
  return it->second.bytes.data();
}

BOOL Desktop::globalUnlock(HGLOBAL h) {
  State& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.globals.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.globals.end() || it->second.locks == 0) return s.fail("the memory is not locked");
  // Returns 0 when the last lock is released, which is also what a failure returns; only a failure
  // changes the error text. After two locks, the first unlock gives 1 and the second 0.
  return --it->second.locks > 0 ? 1 : 0;
}

HGLOBAL Desktop::globalFree(HGLOBAL h) {
  State& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.globals.find(reinterpret_cast<uintptr_t>(h));
  // The result runs opposite to the other calls: the handle itself means failure and null means
  // success.
  if (it == s.globals.end()) return s.fail("invalid handle"), h;
  if (it->second.clipboard) return s.fail("the memory belongs to the clipboard"), h;
  s.globals.erase(it);
  return nullptr;
}

SIZE_T Desktop::globalSize(HGLOBAL h) {
  State& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.globals.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.globals.end()) return s.fail("invalid handle"), 0;
  // The exact size asked for, with no rounding up; 0 can mean an empty block as well as a bad
  // handle.
  return it->second.bytes.size();
}

std::string Desktop::lastError() {
  std::lock_guard lk(state().mu);
  // One text for all threads, returned as a copy made under the lock.
  return state().lastError;
}

}  // namespace vl::win32::sim

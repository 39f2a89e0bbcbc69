#include "inject/xinject.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "base/xtrap.h"

namespace vl::inject {

namespace {

constexpr int32_t wheelClick = 120;
constexpr int32_t extendedBit = 0x100;

// Virtual-key codes whose keysym does not follow from a range.
constexpr std::array<std::pair<uint8_t, uint32_t>, 62> keyTable = {{
    {0x08, XK_BackSpace},   {0x09, XK_Tab},          {0x0C, XK_Clear},       {0x0D, XK_Return},
    {0x10, XK_Shift_L},     {0x11, XK_Control_L},    {0x12, XK_Alt_L},       {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},   {0x1B, XK_Escape},       {0x20, XK_space},       {0x21, XK_Prior},
    {0x22, XK_Next},        {0x23, XK_End},          {0x24, XK_Home},        {0x25, XK_Left},
    {0x26, XK_Up},          {0x27, XK_Right},        {0x28, XK_Down},        {0x29, XK_Select},
    {0x2A, XK_Print},       {0x2B, XK_Execute},      {0x2C, XK_Print},       {0x2D, XK_Insert},
    {0x2E, XK_Delete},      {0x2F, XK_Help},         {0x5B, XK_Super_L},     {0x5C, XK_Super_R},
    {0x5D, XK_Menu},        {0x6A, XK_KP_Multiply},  {0x6B, XK_KP_Add},      {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},   {0x6F, XK_KP_Divide},   {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L},      {0xA1, XK_Shift_R},     {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},   {0xA4, XK_Alt_L},        {0xA5, XK_Alt_R},       {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},                 {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},                        {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},                        {0xB3, XF86XK_AudioPlay},
    {0xBA, XK_semicolon},   {0xBB, XK_equal},        {0xBC, XK_comma},       {0xBD, XK_minus},
    {0xBE, XK_period},      {0xBF, XK_slash},        {0xC0, XK_grave},       {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},   {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},  {0xE2, XK_less},
}};

// The character a keysym stands for, whichever of its forms (Latin-1, a legacy
// range such as Cyrillic's, or Unicode); 0 for none. Return, Tab and BackSpace are
// the line break, tab and backspace of a text.
char32_t charOf(unsigned long sym) {
  if (sym == XK_Return) return '\n';
  if (sym == XK_Tab) return '\t';
  if (sym == XK_BackSpace) return '\b';
  if (sym == NoSymbol) return 0;
  return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
}

// The keysym of a character: Latin-1 ones are their own, the rest Unicode keysyms.
uint32_t keysymOfChar(char32_t cp) {
  if (cp == '\n') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if (cp == '\b') return XK_BackSpace;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint32_t>(cp);
  return 0x01000000u | static_cast<uint32_t>(cp);
}

}  // namespace

uint32_t KeysymOf(int32_t arg) {
  const int32_t vk = arg & 0xFF;
  const bool ext = (arg & extendedBit) != 0;
  if (vk >= 'A' && vk <= 'Z') return static_cast<uint32_t>(XK_a + (vk - 'A'));
  if (vk >= '0' && vk <= '9') return static_cast<uint32_t>(XK_0 + (vk - '0'));
  if (vk >= 0x60 && vk <= 0x69) return static_cast<uint32_t>(XK_KP_0 + (vk - 0x60));
  if (vk >= 0x70 && vk <= 0x87) return static_cast<uint32_t>(XK_F1 + (vk - 0x70));
  if (ext) {
    if (vk == 0x0D) return XK_KP_Enter;
    if (vk == 0x11) return XK_Control_R;
    if (vk == 0x12) return XK_Alt_R;
  }
  for (const auto& [code, sym] : keyTable) {
    if (code == vk) return sym;
  }
  return 0;
}

namespace {

// How long Close waits for a call in progress before it cuts the connection: a
// healthy server answers within milliseconds.
constexpr std::chrono::milliseconds closeWait{250};

}  // namespace

namespace {

// Places on the keyboard by the names XKB gives them, for the key codes that stand
// for a place: each the key a US layout gives that code. Codes with the extended
// bit come first, so that right Control and Alt and keypad Enter find theirs.
struct place {
  int32_t arg;
  const char* name;
};
constexpr place places[] = {
    {0x10D, "KPEN"}, {0x111, "RCTL"}, {0x112, "RALT"},
    {0x08, "BKSP"},  {0x09, "TAB"},   {0x0D, "RTRN"},  {0x10, "LFSH"},  {0x11, "LCTL"},
    {0x12, "LALT"},  {0x13, "PAUS"},  {0x14, "CAPS"},  {0x1B, "ESC"},   {0x20, "SPCE"},
    {0x21, "PGUP"},  {0x22, "PGDN"},  {0x23, "END"},   {0x24, "HOME"},  {0x25, "LEFT"},
    {0x26, "UP"},    {0x27, "RGHT"},  {0x28, "DOWN"},  {0x2C, "PRSC"},  {0x2D, "INS"},
    {0x2E, "DELE"},  {0x5B, "LWIN"},  {0x5C, "RWIN"},  {0x5D, "COMP"},  {0x60, "KP0"},
    {0x61, "KP1"},   {0x62, "KP2"},   {0x63, "KP3"},   {0x64, "KP4"},   {0x65, "KP5"},
    {0x66, "KP6"},   {0x67, "KP7"},   {0x68, "KP8"},   {0x69, "KP9"},   {0x6A, "KPMU"},
    {0x6B, "KPAD"},  {0x6D, "KPSU"},  {0x6E, "KPDL"},  {0x6F, "KPDV"},  {0x90, "NMLK"},
    {0x91, "SCLK"},  {0xA0, "LFSH"},  {0xA1, "RTSH"},  {0xA2, "LCTL"},  {0xA3, "RCTL"},
    {0xA4, "LALT"},  {0xA5, "RALT"},  {0xBA, "AC10"},  {0xBB, "AE12"},  {0xBC, "AB08"},
    {0xBD, "AE11"},  {0xBE, "AB09"},  {0xBF, "AB10"},  {0xC0, "TLDE"},  {0xDB, "AD11"},
    {0xDC, "BKSL"},  {0xDD, "AD12"},  {0xDE, "AC11"},  {0xE2, "LSGT"},
};

// The XKB name of the place a key code stands for ("FK05" for F5); empty for none.
std::string placeName(int32_t arg) {
  const int32_t vk = arg & 0xFF;
  if (vk >= 0x70 && vk <= 0x87) return fmt::format("FK{:02}", vk - 0x70 + 1);
  for (const place& p : places) {
    if (p.arg == (arg & 0x1FF)) return p.name;
  }
  for (const place& p : places) {
    if (p.arg == vk) return p.name;
  }
  return "";
}

std::string_view nameOf(const char (&n)[XkbKeyNameLength]) {
  return std::string_view(n, strnlen(n, XkbKeyNameLength));
}

}  // namespace

struct XInjector::conn {
  ::Display* dpy = nullptr;
  // Set when the connection broke (the lifeline of xtrap::Survive); every call on
  // dpy fails at once from then on.
  std::atomic<bool> lost{false};
  // XKB's first event code on this connection.
  int xkbEvent = 0;
  // The keyboard as the server last described it: its keys' symbols, types and
  // modifiers, and their names. Null until read, and again whenever the server
  // announces a change (a new layout, a changed map): read afresh before the next
  // key.
  XkbDescPtr xkb = nullptr;
  // Keys given a keysym for a text, with what they had before: given back at the
  // next text and on closing.
  std::vector<std::pair<KeyCode, std::vector<KeySym>>> lent;
  // Keys and buttons pressed and not yet let go. The server keeps what XTest
  // pressed down after the connection is gone, so closing lets go of them.
  std::vector<unsigned> keysDown, buttonsDown;
  // The key each key code (an Arg) pressed, until that code comes up: a layout
  // that changes while a key is down must not make its release miss it.
  std::map<int32_t, KeyCode> pressed;
  // Key codes whose press was typed as text (a letter the layout lacks): their
  // release has nothing to let go of.
  std::set<int32_t> typed;

  ~conn() {
    if (!dpy) return;
    letGo();
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    XCloseDisplay(dpy);
  }

  // Queues the releases and the keyboard map's restoration and hands them to the
  // socket; a server that still reads gets them even if the connection is cut
  // right after.
  void letGo() {
    for (unsigned k : keysDown) XTestFakeKeyEvent(dpy, k, False, CurrentTime);
    for (unsigned b : buttonsDown) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    keysDown.clear();
    buttonsDown.clear();
    pressed.clear();
    typed.clear();
    giveBack(false);
    XFlush(dpy);
  }

  static void note(std::vector<unsigned>& held, unsigned v, bool down) {
    auto it = std::find(held.begin(), held.end(), v);
    if (down && it == held.end()) held.push_back(v);
    if (!down && it != held.end()) held.erase(it);
  }

  void giveBack(bool wait) {
    for (auto& [kc, syms] : lent) {
      XChangeKeyboardMapping(dpy, kc, static_cast<int>(syms.size()), syms.data(), 1);
    }
    if (!lent.empty()) forget();
    if (wait && !lent.empty()) XSync(dpy, False);
    lent.clear();
  }

  void forget() {
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    xkb = nullptr;
  }

  // Takes in the announcements of a changed keyboard that arrived so far: the
  // description is read again before it is used next.
  void watch() {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        forget();
      } else if (ev.type == xkbEvent) {
        const int kind = reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type;
        if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) forget();
      }
    }
  }

  // The keyboard's description as it is now.
  Error keyboard() {
    watch();
    if (xkb) return Error();
    XkbDescPtr d = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!d) return Error("inject: cannot read the keyboard's map");
    if (XkbGetNames(dpy, XkbKeyNamesMask | XkbKeyAliasesMask, d) != Success) {
      XkbFreeKeyboard(d, 0, True);
      return Error("inject: cannot read the keyboard's key names");
    }
    xkb = d;
    return Error();
  }

  // The keyboard's state: the effective modifiers and group.
  XkbStateRec state() {
    XkbStateRec st{};
    XkbGetState(dpy, XkbUseCoreKbd, &st);
    return st;
  }

  // The key at a place by its XKB name or one of its aliases; 0 for none.
  KeyCode byName(std::string_view name) const {
    if (!xkb->names || !xkb->names->keys || name.empty()) return 0;
    std::string want(name);
    for (int i = 0; i < xkb->names->num_key_aliases && xkb->names->key_aliases; i++) {
      if (nameOf(xkb->names->key_aliases[i].alias) == want) {
        want = std::string(nameOf(xkb->names->key_aliases[i].real));
        break;
      }
    }
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; kc++) {
      if (nameOf(xkb->names->keys[kc].name) == want) return static_cast<KeyCode>(kc);
    }
    return 0;
  }

  // The group a key uses while the keyboard is in group g; -1 for a key without
  // symbols.
  int groupOf(KeyCode kc, int g) const {
    const int n = XkbKeyNumGroups(xkb, kc);
    if (n <= 0) return -1;
    if (g < n) return g;
    const unsigned info = XkbKeyGroupInfo(xkb, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange: return n - 1;
      case XkbRedirectIntoRange: {
        const int r = XkbOutOfRangeGroupNumber(info);
        return r < n ? r : 0;
      }
      default: return g % n;
    }
  }

  KeySym symAt(KeyCode kc, int group, int level) const {
    const int g = groupOf(kc, group);
    if (g < 0 || level >= XkbKeyGroupWidth(xkb, kc, g)) return NoSymbol;
    return XkbKeySymEntry(xkb, kc, level, g);
  }

  // What a client reads from a press of kc with these modifiers in group g: the
  // level the key's type picks, in upper case when Caps Lock is on and the type
  // leaves it to the client.
  KeySym produces(KeyCode kc, unsigned mods, int group) const {
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    if (!XkbTranslateKeyCode(xkb, kc, XkbBuildCoreState(mods, group), &consumed, &sym)) return NoSymbol;
    if ((mods & LockMask) && !(consumed & LockMask)) {
      KeySym lower = 0, upper = 0;
      XConvertCase(sym, &lower, &upper);
      sym = upper;
    }
    return sym;
  }

  // Whether a key changes the modifiers: it is in the modifier map, or it bears a
  // modifier's keysym (AltGr's key works through an XKB action, outside the map).
  bool isModifier(KeyCode kc, int group) const {
    if (xkb->map->modmap[kc] != 0) return true;
    const KeySym sym = symAt(kc, group, 0);
    return IsModifierKey(sym) || sym == XK_ISO_Level3_Shift || sym == XK_ISO_Level5_Shift;
  }

  bool isLent(KeyCode kc) const {
    return std::any_of(lent.begin(), lent.end(), [kc](const auto& l) { return l.first == kc; });
  }

  // A key with a keysym on its first level in group g, among those that change the
  // modifiers; 0 for none.
  KeyCode modifierKey(KeySym sym, int group) const {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; kc++) {
      if (xkb->map->modmap[kc] != 0 && symAt(static_cast<KeyCode>(kc), group, 0) == sym) {
        return static_cast<KeyCode>(kc);
      }
    }
    return 0;
  }

  // How to type one keysym: a key and the modifier keys to hold around its press.
  struct stroke {
    KeyCode key = 0;
    std::vector<KeyCode> hold;
  };

  // A key that types sym with the keyboard's modifiers and group as they are (mods,
  // group), holding Shift, the third level's key (AltGr) or both when needed;
  // restricted to one key when only is set.
  std::optional<stroke> findStroke(char32_t ch, unsigned mods, int group, KeyCode only = 0) const {
    struct helper {
      KeyCode key;
      unsigned mask;
    };
    std::vector<helper> helpers;
    for (KeySym h : {KeySym(XK_Shift_L), KeySym(XK_ISO_Level3_Shift)}) {
      const KeyCode k = modifierKey(h, group);
      if (k != 0) helpers.push_back({k, xkb->map->modmap[k]});
    }
    const size_t combos = size_t{1} << helpers.size();
    for (size_t combo = 0; combo < combos; combo++) {
      unsigned m = mods;
      std::vector<KeyCode> hold;
      bool useless = false;
      for (size_t i = 0; i < helpers.size(); i++) {
        if (!(combo & (size_t{1} << i))) continue;
        if (mods & helpers[i].mask) useless = true;  // already in effect
        m |= helpers[i].mask;
        hold.push_back(helpers[i].key);
      }
      if (useless) continue;
      for (int kc = only ? only : xkb->min_key_code; kc <= (only ? only : xkb->max_key_code); kc++) {
        if (isModifier(static_cast<KeyCode>(kc), group)) continue;
        if (charOf(produces(static_cast<KeyCode>(kc), m, group)) == ch) return stroke{static_cast<KeyCode>(kc), hold};
      }
    }
    return std::nullopt;
  }
};

Result<std::unique_ptr<XInjector>> OpenX() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return Error("inject: DISPLAY is not set, so there is no X display to type into");
  ::Display* dpy = XOpenDisplay(name);
  if (!dpy) return Errorf("inject: cannot open the X display {} that DISPLAY names", Quote(name));
  std::unique_ptr<XInjector> inj(new XInjector);
  inj->c_ = std::make_unique<XInjector::conn>();
  inj->c_->dpy = dpy;
  // A server that goes away must not take the process with it: the host reports
  // it and stops.
  xtrap::Survive(dpy, &inj->c_->lost);
  inj->fd_.store(ConnectionNumber(dpy));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    return Error("inject: the X server offers no XTEST extension, so input cannot be injected");
  }
  // The keyboard's layout is read through XKB, and its announcements of a new
  // layout or map tell when to read it again.
  int opcode = 0, xkbErr = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (!XkbQueryExtension(dpy, &opcode, &inj->c_->xkbEvent, &xkbErr, &xkbMajor, &xkbMinor)) {
    return Error("inject: the X server offers no XKB extension, so its keyboard layout cannot be read");
  }
  const unsigned changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(dpy, XkbUseCoreKbd, changes, changes);
  const int s = DefaultScreen(dpy);
  inj->target_ = {s, 0, 0, DisplayWidth(dpy, s), DisplayHeight(dpy, s)};
  return inj;
}

XInjector::XInjector() = default;

XInjector::~XInjector() { Close(); }

void XInjector::Close() {
  std::unique_lock lk(mu_, std::defer_lock);
  const int fd = fd_.exchange(-1);
  if (lk.try_lock_for(closeWait) && c_ && fd >= 0) {
    c_->letGo();
    // A server that finds the connection cut may drop what it had not read yet,
    // the releases among it: wait for its answer, on a task of its own so the
    // wait has a bound; the cut below ends a wait on a frozen server.
    ::Display* dpy = c_->dpy;
    std::promise<void> synced;
    std::future<void> answered = synced.get_future();
    std::thread sync([dpy, &synced] {
      XSync(dpy, False);
      synced.set_value();
    });
    (void)answered.wait_for(closeWait);
    xtrap::Sever(fd);
    sync.join();
  } else {
    // A call hangs on the server while holding the lock; cutting wakes it.
    xtrap::Sever(fd);
  }
  if (!lk.owns_lock()) lk.lock();
  c_.reset();
}

void XInjector::SetTarget(const XTarget& t) {
  std::lock_guard lk(mu_);
  target_ = t;
}

XTarget XInjector::Target() {
  std::lock_guard lk(mu_);
  return target_;
}

Error XInjector::flush(const char* what) {
  xtrap::Trap trap;
  const int code = trap.Sync(c_->dpy);
  if (c_->lost.load()) return Errorf("inject: the connection to the X server broke while sending {}", what);
  if (code) return Errorf("inject: the X server refused {} (X error {})", what, code);
  return Error();
}

Error XInjector::moveTo(int32_t x, int32_t y) {
  if (x == input::NoPosition && y == input::NoPosition) return Error();
  const XTarget& t = target_;
  x = std::clamp(x, 0, std::max(t.W - 1, 0));
  y = std::clamp(y, 0, std::max(t.H - 1, 0));
  if (t.Screen == DefaultScreen(c_->dpy)) {
    XTestFakeMotionEvent(c_->dpy, t.Screen, t.X + x, t.Y + y, CurrentTime);
  } else {
    // The server's XTest leaves the pointer on its screen whatever screen a motion
    // names; a warp crosses over.
    XWarpPointer(c_->dpy, None, RootWindow(c_->dpy, t.Screen), 0, 0, 0, 0, t.X + x, t.Y + y);
  }
  return Error();
}

Error XInjector::button(const input::Input& in, unsigned b, bool down) {
  (void)moveTo(in.X, in.Y);
  XTestFakeButtonEvent(c_->dpy, b, down ? True : False, CurrentTime);
  conn::note(c_->buttonsDown, b, down);
  return flush("a button");
}

Error XInjector::wheel(const input::Input& in, int32_t& rest, int32_t delta, unsigned up, unsigned down) {
  (void)moveTo(in.X, in.Y);
  // In 64 bits: a delta near the limits of 32 plus what was left must not wrap.
  const int64_t total = int64_t{rest} + delta;
  const int64_t clicks = total / wheelClick;
  rest = static_cast<int32_t>(total - clicks * wheelClick);
  const unsigned b = clicks > 0 ? up : down;
  // A turn beyond any real wheel's is cut to a screenful of clicks.
  const int64_t n = std::min<int64_t>(clicks < 0 ? -clicks : clicks, 100);
  for (int64_t i = 0; i < n; i++) {
    XTestFakeButtonEvent(c_->dpy, b, True, CurrentTime);
    XTestFakeButtonEvent(c_->dpy, b, False, CurrentTime);
  }
  return flush("a wheel turn");
}

Error XInjector::key(int32_t arg, bool down) {
  conn& c = *c_;
  if (Error err = c.keyboard()) return err;
  KeyCode kc = 0;
  if (!down) {
    if (c.typed.erase(arg)) return Error();
    if (auto it = c.pressed.find(arg); it != c.pressed.end()) {
      kc = it->second;
      c.pressed.erase(it);
    }
  } else if (auto it = c.pressed.find(arg); it != c.pressed.end()) {
    kc = it->second;  // held down and pressed again: the key it pressed first
  }
  if (kc == 0) {
    const XkbStateRec st = c.state();
    Result<keyChoice> k = chooseKey(arg, st.mods, st.group);
    if (!k) return k.error();
    if (k->text != NoSymbol) {
      // The layout has no key for the letter or digit: it is typed instead.
      if (!down) return Error();
      if (Error err = typeChars(std::u32string(1, charOf(k->text)))) return err;
      c.typed.insert(arg);
      return Error();
    }
    if (k->key == 0) return Error();  // a release of a key never pressed
    kc = k->key;
    if (down && k->shift != 0) {
      // A digit on the shifted level (a French layout's): Shift for its press.
      XTestFakeKeyEvent(c.dpy, k->shift, True, CurrentTime);
      XTestFakeKeyEvent(c.dpy, kc, True, CurrentTime);
      XTestFakeKeyEvent(c.dpy, k->shift, False, CurrentTime);
      c.pressed[arg] = kc;
      conn::note(c.keysDown, kc, true);
      return flush("a key");
    }
  }
  XTestFakeKeyEvent(c.dpy, kc, down ? True : False, CurrentTime);
  if (down) c.pressed[arg] = kc;
  conn::note(c.keysDown, kc, down);
  return flush("a key");
}

Result<XInjector::keyChoice> XInjector::chooseKey(int32_t arg, unsigned mods, int group) {
  conn& c = *c_;
  const input::KeyMeaning meaning = input::MeaningOf(arg);
  if (meaning == input::KeyMeaning::Place) {
    KeyCode kc = c.byName(placeName(arg));
    if (kc == 0) {
      // A key without a place of its own (media keys, say): by its keysym.
      const uint32_t sym = KeysymOf(arg);
      for (int k = c.xkb->min_key_code; k <= c.xkb->max_key_code && sym != 0 && kc == 0; k++) {
        for (int g = 0; g < XkbKeyNumGroups(c.xkb, k) && kc == 0; g++) {
          for (int l = 0; l < XkbKeyGroupWidth(c.xkb, k, g); l++) {
            if (XkbKeySymEntry(c.xkb, k, l, g) == sym) {
              kc = static_cast<KeyCode>(k);
              break;
            }
          }
        }
      }
    }
    if (kc == 0) {
      return Error::Wrapped(fmt::format("inject: the keyboard has no key for {}", input::KeyName(arg)),
                            input::ErrNoKey);
    }
    return keyChoice{kc, 0, NoSymbol};
  }
  const int32_t vk = arg & 0xFF;
  const bool letter = meaning == input::KeyMeaning::Letter;
  const KeySym want = letter ? KeySym(XK_a + (vk - 'A')) : KeySym(XK_0 + (vk - '0'));
  auto same = [&](KeySym s) {
    if (!letter) return s == want;
    KeySym lower = 0, upper = 0;
    XConvertCase(s, &lower, &upper);
    return lower == want;
  };
  // The key that has the character on its first or second level in the group in
  // effect, the first level preferred.
  KeyCode best = 0;
  int bestLevel = 2;
  for (int k = c.xkb->min_key_code; k <= c.xkb->max_key_code && bestLevel > 0; k++) {
    const KeyCode kc = static_cast<KeyCode>(k);
    if (c.isModifier(kc, group) || c.isLent(kc)) continue;
    for (int l = 0; l < bestLevel; l++) {
      if (same(c.symAt(kc, group, l))) {
        best = kc;
        bestLevel = l;
        break;
      }
    }
  }
  const bool shortcut = (mods & (ControlMask | Mod1Mask | Mod4Mask)) != 0;
  if (best != 0) {
    KeyCode shift = 0;
    if (!letter && bestLevel == 1 && !shortcut && !(mods & ShiftMask)) shift = c.modifierKey(XK_Shift_L, group);
    return keyChoice{best, shift, NoSymbol};
  }
  if (shortcut) {
    // A shortcut (Control+C with a Cyrillic group in effect): the key that has the
    // character in another group; clients match shortcuts across groups.
    for (int g = 0; g < XkbNumKbdGroups; g++) {
      for (int k = c.xkb->min_key_code; k <= c.xkb->max_key_code; k++) {
        const KeyCode kc = static_cast<KeyCode>(k);
        if (g >= XkbKeyNumGroups(c.xkb, kc) || c.isLent(kc)) continue;
        for (int l = 0; l < XkbKeyGroupWidth(c.xkb, kc, g); l++) {
          if (same(XkbKeySymEntry(c.xkb, kc, l, g))) return keyChoice{kc, 0, NoSymbol};
        }
      }
    }
  }
  // Typed as text, in the case Shift and Caps Lock on the host give it.
  KeySym text = want;
  if (letter && ((mods & ShiftMask) != 0) != ((mods & LockMask) != 0)) text = XK_A + (vk - 'A');
  return keyChoice{0, 0, text};
}

Error XInjector::Inject(const input::Input& in) {
  std::lock_guard lk(mu_);
  if (!c_) return Error("inject: the injector is closed");
  switch (in.Kind) {
    case input::KindMove:
      if (Error err = moveTo(in.X, in.Y)) return err;
      return flush("a pointer move");
    case input::KindButtonDown:
    case input::KindButtonUp: {
      static constexpr unsigned xButton[] = {1, 3, 2};
      if (in.Arg < 0 || in.Arg > 2) return Error("inject: unknown mouse button");
      return button(in, xButton[in.Arg], in.Kind == input::KindButtonDown);
    }
    case input::KindWheel:
      return wheel(in, restV_, in.Arg, 4, 5);
    case input::KindWheelH:
      return wheel(in, restH_, in.Arg, 7, 6);
    case input::KindKeyDown:
    case input::KindKeyUp:
      return key(in.Arg, in.Kind == input::KindKeyDown);
  }
  return Error("inject: unknown input kind");
}

Error XInjector::InjectText(std::string_view text) {
  std::lock_guard lk(mu_);
  if (!c_) return Error("inject: the injector is closed");
  std::u32string chars;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += DecodeUTF8(text, i, cp);
    if (cp == '\r') {
      if (i < text.size() && text[i] == '\n') continue;  // CR LF is one line break
      cp = '\n';
    }
    chars.push_back(cp);
  }
  if (chars.empty()) return Error();
  return typeChars(chars);
}

Error XInjector::typeChars(std::u32string_view want) {
  conn& c = *c_;
  ::Display* dpy = c.dpy;
  c.giveBack(true);
  if (Error err = c.keyboard()) return err;
  // The modifier keys this injector holds (AltGr held for a character typed as
  // text, say) are let go while the text types, and pressed again after it.
  XkbStateRec st = c.state();
  std::vector<unsigned> heldMods;
  for (unsigned k : c.keysDown) {
    if (k <= 255 && c.isModifier(static_cast<KeyCode>(k), st.group)) heldMods.push_back(k);
  }
  for (unsigned k : heldMods) XTestFakeKeyEvent(dpy, k, False, CurrentTime);
  // Caps Lock would turn a lower-case letter into its capital in any client that
  // reads it, whatever key types it: it is let go for the text too.
  const bool capsLock = (st.locked_mods & LockMask) != 0;
  if (capsLock) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
  auto pressAgain = [&] {
    for (unsigned k : heldMods) XTestFakeKeyEvent(dpy, k, True, CurrentTime);
    if (capsLock) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
  };
  if (!heldMods.empty() || capsLock) {
    if (Error err = flush("a key")) return err;
    st = c.state();
  }
  // The modifiers and group in effect (the layout's group, Num Lock) decide which
  // key and level type each character.
  const unsigned mods = st.mods;
  const int group = st.group;

  // The core keyboard map, where the spare keys are found: read (a round trip) only
  // once a character needs a key lent.
  int minKc = 0, maxKc = 0, per = 0;
  std::vector<KeySym> core;
  int nextSpare = 0;
  size_t reuse = 0;  // the next lent key to lend again

  for (char32_t ch : want) {
    const KeySym sym = keysymOfChar(ch);
    std::optional<conn::stroke> how = c.findStroke(ch, mods, group);
    if (!how && core.empty()) {
      XDisplayKeycodes(dpy, &minKc, &maxKc);
      KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
      if (!map) {
        pressAgain();
        return Error("inject: cannot read the keyboard map");
      }
      core.assign(map, map + static_cast<size_t>(maxKc - minKc + 1) * per);
      XFree(map);
      nextSpare = minKc;
    }
    if (!how) {
      // A key with nothing on it, lent this keysym (with its other case, so that
      // Caps Lock works on it as on any letter) in every group; once none is left,
      // the keys lent already, in turn, oldest first.
      while (nextSpare <= maxKc) {
        bool empty = true;
        for (int l = 0; l < per && empty; l++) empty = core[static_cast<size_t>(nextSpare - minKc) * per + l] == NoSymbol;
        if (empty) break;
        nextSpare++;
      }
      if (per < 2 || (nextSpare > maxKc && c.lent.empty())) {
        pressAgain();
        (void)flush("a text");
        return Error::Wrapped(fmt::format("inject: no free key to type U+{:04X} through", static_cast<uint32_t>(ch)),
                              input::ErrNoKey);
      }
      int kc = 0;
      if (nextSpare <= maxKc) {
        kc = nextSpare++;
        std::vector<KeySym> was(core.begin() + static_cast<ptrdiff_t>(kc - minKc) * per,
                                core.begin() + static_cast<ptrdiff_t>(kc - minKc + 1) * per);
        c.lent.emplace_back(static_cast<KeyCode>(kc), was);
      } else {
        kc = c.lent[reuse++ % c.lent.size()].first;
        // The key's earlier character must have reached the clients before the
        // key means another: the server delivers its presses before it announces
        // the new map.
        if (Error err = flush("a text")) return err;
      }
      KeySym lower = 0, upper = 0;
      XConvertCase(sym, &lower, &upper);
      std::vector<KeySym> lend(static_cast<size_t>(per), sym);
      if (lower != upper) {
        for (int l = 0; l < per; l++) lend[static_cast<size_t>(l)] = l % 2 == 0 ? lower : upper;
      }
      std::copy(lend.begin(), lend.end(), core.begin() + static_cast<ptrdiff_t>(kc - minKc) * per);
      XChangeKeyboardMapping(dpy, kc, per, lend.data(), 1);
      if (Error err = flush("a keyboard map change")) {
        pressAgain();
        return err;
      }
      c.forget();
      if (Error err = c.keyboard()) {
        pressAgain();
        return err;
      }
      how = c.findStroke(ch, mods, group, static_cast<KeyCode>(kc));
      if (!how) how = conn::stroke{static_cast<KeyCode>(kc), {}};
    }
    for (KeyCode h : how->hold) XTestFakeKeyEvent(dpy, h, True, CurrentTime);
    XTestFakeKeyEvent(dpy, how->key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, how->key, False, CurrentTime);
    for (auto h = how->hold.rbegin(); h != how->hold.rend(); ++h) XTestFakeKeyEvent(dpy, *h, False, CurrentTime);
  }
  pressAgain();
  return flush("a text");
}

}  // namespace vl::inject

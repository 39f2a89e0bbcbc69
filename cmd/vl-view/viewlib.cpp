/*
 * Turns what SDL reports in the viewer into what goes to the host and what the window shows. A key
 * press runs through keysDown::press to pressOf and keyCode, and the code it went out with is
 * remembered until its release. Geometry flows from fit, which places the picture in the window,
 * to toPicture, which maps the pointer back through that placement; placeWindow reuses fit for its
 * size alone. Pictures enter through pictureBuffer::put, which copies changed pixels and marks
 * their tiles under a mutex for the window to drain. The remaining code builds the title and
 * banner text, tracks held input, carries wheel fractions and picks a texture size.
 */
#include "viewlib.h"

#include <SDL_keycode.h>
#include <SDL_scancode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "proto/proto.h"

namespace vl::viewcli {

namespace {

// Bit 8 of a key code: the host presses the key with the extended flag.
constexpr int32_t Ext = 0x100;

// One position and its code. The code is wider than a byte because Ext sits above the low eight
// bits: Enter is 0x0D, while the keypad's Enter is 0x0D | Ext, or 0x10D.
struct keyEntry {
  SDL_Scancode sc;
  int32_t code;
};

// Keys by position, named as SDL names them; the codes are those a US layout gives
// the key at that place.
constexpr keyEntry keyTable[] = {
    {SDL_SCANCODE_RETURN, 0x0D},        {SDL_SCANCODE_ESCAPE, 0x1B},
    {SDL_SCANCODE_BACKSPACE, 0x08},     {SDL_SCANCODE_TAB, 0x09},
    {SDL_SCANCODE_SPACE, 0x20},         {SDL_SCANCODE_MINUS, 0xBD},
    {SDL_SCANCODE_EQUALS, 0xBB},        {SDL_SCANCODE_LEFTBRACKET, 0xDB},
    {SDL_SCANCODE_RIGHTBRACKET, 0xDD},  {SDL_SCANCODE_BACKSLASH, 0xDC},
    {SDL_SCANCODE_NONUSHASH, 0xDC},     {SDL_SCANCODE_SEMICOLON, 0xBA},
    {SDL_SCANCODE_APOSTROPHE, 0xDE},    {SDL_SCANCODE_GRAVE, 0xC0},
    {SDL_SCANCODE_COMMA, 0xBC},         {SDL_SCANCODE_PERIOD, 0xBE},
    {SDL_SCANCODE_SLASH, 0xBF},         {SDL_SCANCODE_CAPSLOCK, 0x14},
    {SDL_SCANCODE_PRINTSCREEN, 0x2C | Ext}, {SDL_SCANCODE_SCROLLLOCK, 0x91},
    {SDL_SCANCODE_PAUSE, 0x13},         {SDL_SCANCODE_INSERT, 0x2D | Ext},
    {SDL_SCANCODE_HOME, 0x24 | Ext},    {SDL_SCANCODE_PAGEUP, 0x21 | Ext},
    {SDL_SCANCODE_DELETE, 0x2E | Ext},  {SDL_SCANCODE_END, 0x23 | Ext},
    {SDL_SCANCODE_PAGEDOWN, 0x22 | Ext}, {SDL_SCANCODE_RIGHT, 0x27 | Ext},
    {SDL_SCANCODE_LEFT, 0x25 | Ext},    {SDL_SCANCODE_DOWN, 0x28 | Ext},
    {SDL_SCANCODE_UP, 0x26 | Ext},      {SDL_SCANCODE_NUMLOCKCLEAR, 0x90 | Ext},
    {SDL_SCANCODE_KP_DIVIDE, 0x6F | Ext}, {SDL_SCANCODE_KP_MULTIPLY, 0x6A},
    {SDL_SCANCODE_KP_MINUS, 0x6D},      {SDL_SCANCODE_KP_PLUS, 0x6B},
    {SDL_SCANCODE_KP_ENTER, 0x0D | Ext}, {SDL_SCANCODE_KP_0, 0x60},
    {SDL_SCANCODE_KP_PERIOD, 0x6E},     {SDL_SCANCODE_NONUSBACKSLASH, 0xE2},
    {SDL_SCANCODE_APPLICATION, 0x5D | Ext}, {SDL_SCANCODE_LCTRL, 0xA2},
    {SDL_SCANCODE_LSHIFT, 0xA0},        {SDL_SCANCODE_LALT, 0xA4},
    {SDL_SCANCODE_LGUI, 0x5B | Ext},    {SDL_SCANCODE_RCTRL, 0xA3 | Ext},
    {SDL_SCANCODE_RSHIFT, 0xA1},        {SDL_SCANCODE_RALT, 0xA5 | Ext},
    {SDL_SCANCODE_RGUI, 0x5C | Ext},    {SDL_SCANCODE_MUTE, 0xAD | Ext},
    {SDL_SCANCODE_VOLUMEDOWN, 0xAE | Ext}, {SDL_SCANCODE_VOLUMEUP, 0xAF | Ext},
    {SDL_SCANCODE_AUDIONEXT, 0xB0 | Ext}, {SDL_SCANCODE_AUDIOPREV, 0xB1 | Ext},
    {SDL_SCANCODE_AUDIOSTOP, 0xB2 | Ext}, {SDL_SCANCODE_AUDIOPLAY, 0xB3 | Ext},
};

}  // namespace

std::optional<int32_t> keyCode(int sc) {
  // The runs SDL numbers in the same order as the codes.
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 0x41 + (sc - SDL_SCANCODE_A);
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return 0x31 + (sc - SDL_SCANCODE_1);
  // SDL numbers 0 after 9, whereas its code comes before that of 1, so it cannot join the run
  // above.
  if (sc == SDL_SCANCODE_0) return 0x30;
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return 0x70 + (sc - SDL_SCANCODE_F1);
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) return 0x7C + (sc - SDL_SCANCODE_F13);
  if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return 0x61 + (sc - SDL_SCANCODE_KP_1);
  // The ranges above return first, so the table holds only keys outside them; keypad 0 is here
  // because SDL places it after keypad 9.
  for (const keyEntry& e : keyTable) {
    if (e.sc == sc) return e.code;
  }
  return std::nullopt;
}

namespace {

// The keys whose press types a character on most layouts: the letters, the digit
// row and the punctuation around them.
bool typesCharacter(int sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_0) return true;  // letters, then 1..9, 0
  // Space, Enter, the keypad and the modifiers themselves fall to the default, so pressOf sends
  // them by place whatever they typed.
  switch (sc) {
    case SDL_SCANCODE_MINUS:
    case SDL_SCANCODE_EQUALS:
    case SDL_SCANCODE_LEFTBRACKET:
    case SDL_SCANCODE_RIGHTBRACKET:
    case SDL_SCANCODE_BACKSLASH:
    case SDL_SCANCODE_NONUSHASH:
    case SDL_SCANCODE_SEMICOLON:
    case SDL_SCANCODE_APOSTROPHE:
    case SDL_SCANCODE_GRAVE:
    case SDL_SCANCODE_COMMA:
    case SDL_SCANCODE_PERIOD:
    case SDL_SCANCODE_SLASH:
    case SDL_SCANCODE_NONUSBACKSLASH:
      return true;
    default:
      return false;
  }
}

}  // namespace

keyPress pressOf(int sc, int32_t sym, uint16_t mods, std::string_view text) {
  std::optional<int32_t> place = keyCode(sc);
  // keyCode has no entry for this scancode, so a release cannot look the code up again; keysDown
  // returns the one it stored at the press.
  if (!place && sc == SDL_SCANCODE_MODE) place = 0xA5 | Ext;  // AltGr where SDL names it so
  if (!typesCharacter(sc)) {
    // The space bar completing a dead key types that key's character.
    if (sc == SDL_SCANCODE_SPACE && !text.empty() && text != " ") return {keyPress::Send::Text, 0};
    if (place) return {keyPress::Send::Key, *place};
    return {};
  }
  // Control, Alt or the Windows key make a shortcut; AltGr on Windows comes as
  // Control with right Alt, which types.
  const bool shortcut = (mods & (KMOD_LALT | KMOD_GUI)) != 0 || ((mods & KMOD_CTRL) && !(mods & KMOD_RALT));
  if (shortcut) {
    // The symbol is used because a shortcut usually brings no text. On a French layout, Ctrl with
    // the key at the US Q place has the symbol a and sends 0x41, not 0x51.
    if (sym >= SDLK_a && sym <= SDLK_z) return {keyPress::Send::Key, 'A' + (sym - SDLK_a)};
    if (place) return {keyPress::Send::Key, *place};
    return {};
  }
  if (text.empty()) return {};
  // The size is in bytes, so a character that takes several in UTF-8, such as ü with two, skips
  // these tests and goes as text.
  if (text.size() == 1) {
    const char c = text[0];
    // Both cases give the same code: a and A are both 0x41. Shift reaches the host as a key press
    // of its own, sent by place.
    if (c >= 'a' && c <= 'z') return {keyPress::Send::Key, 'A' + (c - 'a')};
    if (c >= 'A' && c <= 'Z') return {keyPress::Send::Key, c};
    // A digit typed without Shift; a French layout's digits need Shift and so go
    // as text, lest a host whose digits need none type "!" for them.
    if (c >= '0' && c <= '9' && !(mods & KMOD_SHIFT)) return {keyPress::Send::Key, c};
  }
  return {keyPress::Send::Text, 0};
}

keyPress keysDown::press(int sc, int32_t sym, uint16_t mods, std::string_view text) {
  keyPress p = pressOf(sc, sym, mods, text);
  // A scancode has at most one entry, since one is added only when this search finds none. If a
  // key went down as 0x41 and the layout then changes so that it means 0x51, its repeats still
  // send 0x41.
  auto it = std::find_if(down_.begin(), down_.end(), [sc](const auto& d) { return d.first == sc; });
  if (it != down_.end()) {
    // Held and repeating: the key it went down as.
    if (p.send == keyPress::Send::Key) p.code = it->second;
    return p;
  }
  // Text is not recorded, as it leaves no key down on the host; the matching release then finds
  // nothing and returns none.
  if (p.send == keyPress::Send::Key) down_.emplace_back(sc, p.code);
  return p;
}

std::optional<int32_t> keysDown::release(int sc) {
  auto it = std::find_if(down_.begin(), down_.end(), [sc](const auto& d) { return d.first == sc; });
  if (it == down_.end()) return std::nullopt;
  // Read before the erase, which invalidates the iterator. With the entry gone, a second release
  // of the same key returns none.
  const int32_t code = it->second;
  down_.erase(it);
  return code;
}

bool fullScreenKey(int32_t sym, uint16_t mods) {
  // Both masks cover the left and the right key, so either side's Ctrl and Alt will do.
  return (sym == SDLK_RETURN || sym == SDLK_KP_ENTER) && (mods & KMOD_CTRL) && (mods & KMOD_ALT);
}

bool showsWindows(const char* driver, const char* asked) {
  if (!driver || !*driver) return false;
  const std::string_view d(driver);
  if (d != "offscreen" && d != "dummy") return true;
  if (!asked) return false;
  // SDL_VIDEODRIVER may name several drivers, comma-separated, in any case.
  std::string_view rest(asked);
  // With driver "dummy" and "x11,Dummy" asked for, the first name fails on length and the second
  // matches once lowered. Only the asked name needs lowering, because d is one of the two
  // lower-case literals here.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name.size() == d.size() &&
        std::equal(name.begin(), name.end(), d.begin(), [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return true;
    }
    // After the last name there is no comma. Going on would compute npos + 1, which wraps to 0,
    // remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string refusal(const std::string& what, uint8_t status) {
  std::string s = "the host did not apply " + (what.empty() ? std::string("an input") : what);
  // The reason may be null or empty; the sentence then ends without a colon.
  if (const char* why = proto::StatusReason(status); why && *why) s += std::string(": ") + why;
  return s;
}

placement fit(int winW, int winH, int picW, int picH) {
  if (winW <= 0 || winH <= 0 || picW <= 0 || picH <= 0) return {};
  if (winW == picW && winH == picH) return {0, 0, picW, picH};
  const int64_t ww = winW, wh = winH, pw = picW, ph = picH;
  placement p;
  // Compares winW/picW with winH/picH by cross-multiplying, in 64 bits so the products do not
  // overflow. A 1920x1080 picture in a 1000x1000 window gives 1080000 <= 1920000, so the width
  // limits; the height becomes 563 and y becomes 218.
  if (ww * ph <= wh * pw) {  // the width limits: bars above and below
    p.w = winW;
    // Adding half the divisor rounds to the nearest pixel, and the result never exceeds the
    // window's height in this branch. The minimum of 1 keeps a very flat picture visible: 10000x1
    // in a window 100 wide would otherwise round to 0.
    p.h = static_cast<int>(std::max<int64_t>(1, (ph * ww + pw / 2) / pw));
    p.x = 0;
    p.y = (winH - p.h) / 2;
  } else {  // the height limits: bars left and right
    p.h = winH;
    p.w = static_cast<int>(std::max<int64_t>(1, (pw * wh + ph / 2) / ph));
    p.y = 0;
    p.x = (winW - p.w) / 2;
  }
  return p;
}

point toPicture(const placement& p, int picW, int picH, int wx, int wy) {
  // Covers the empty placement fit returns for a size of zero, and keeps the division by the span
  // below from dividing by zero.
  if (p.w <= 0 || p.h <= 0 || picW <= 0 || picH <= 0) return {};
  // Floor division, so positions left of or above the picture do not round onto
  // its first pixel from both sides.
  auto axis = [](int64_t v, int64_t off, int64_t span, int64_t n) -> int32_t {
    int64_t d = (v - off) * n;
    int64_t q = d >= 0 ? d / span : -((-d + span - 1) / span);
    // A pointer on the bars lands on the nearest edge pixel. With offset 100, span 400 and 800
    // pixels, position 300 gives 400, 99 gives -2 and so 0, and 500 gives 800 and so 799.
    return static_cast<int32_t>(std::clamp<int64_t>(q, 0, n - 1));
  };
  return {axis(wx, p.x, p.w, picW), axis(wy, p.y, p.h, picH)};
}

placement placeWindow(const placement& usable, const frame& f, int atX, int atY, int picW, int picH) {
  if (picW <= 0 || picH <= 0) return {};
  // At least 1, so that fit still returns a real size when the frame alone fills the area.
  const int roomW = std::max(1, usable.w - f.left - f.right);
  const int roomH = std::max(1, usable.h - f.top - f.bottom);
  placement p{0, 0, picW, picH};
  if (picW > roomW || picH > roomH) {
    // Only the size is taken; the centring offsets are relative to the room and are not screen
    // positions.
    const placement scaled = fit(roomW, roomH, picW, picH);
    p.w = scaled.w;
    p.h = scaled.h;
  }
  // The inside's lowest and highest places that keep the frame in the area; the
  // lowest wins when the window cannot fit (its title bar stays reachable).
  auto keep = [](int at, int lo, int hi) { return std::max(lo, std::min(at, hi)); };
  // Needs the final size, so it follows the scaling. A 1920x1080 picture in an area of that size
  // at 0,0, with a frame of 30 on top and 2 elsewhere, shrinks to 1863x1048; x may then range from
  // 2 to 55, and y can only be 30.
  p.x = keep(atX, usable.x + f.left, usable.x + usable.w - f.right - p.w);
  p.y = keep(atY, usable.y + f.top, usable.y + usable.h - f.bottom - p.h);
  return p;
}

namespace {

// What F5 (and Enter) do once a session is over, and what happens by itself.
std::string whatNext(const status& s) {
  // A planned redial wins over the replaced flag, so the text about taking the session back
  // appears only when no redial time is set.
  if (!s.redialAt.empty()) return "reconnecting at " + s.redialAt + " (F5 now)";
  return s.replaced ? "F5 takes the session back" : "F5 reconnects";
}

}  // namespace

std::string title(const status& s) {
  std::string who = s.hostName.empty() ? s.addr : s.hostName;
  std::string t = "vl-view: " + EscapeControls(who);
  if (s.w > 0 && s.h > 0) t += fmt::format(" {}x{}", s.w, s.h);
  switch (s.phase) {
    case status::Phase::Connecting: t += " - connecting"; break;
    case status::Phase::Pairing: t += " - pairing"; break;
    case status::Phase::Connected: t += " - connected"; break;
    case status::Phase::Disconnected: {
      t += " - disconnected: " + EscapeControls(s.reason);
      // The redial text already holds parentheses, so it follows a dash instead of being wrapped
      // in a second pair.
      t += s.redialAt.empty() ? " (" + whatNext(s) + ")" : " - " + whatNext(s);
      break;
    }
  }
  if (s.refused > 0) {
    t += fmt::format(" - {} input{} refused by the host", s.refused, s.refused == 1 ? "" : "s");
  }
  return t;
}

std::string banner(const status& s) {
  const std::string who = EscapeControls(s.hostName.empty() ? s.addr : s.hostName);
  switch (s.phase) {
    case status::Phase::Connecting: return "connecting to " + who;
    case status::Phase::Pairing: return "pairing with " + who;
    case status::Phase::Connected: return "";
    case status::Phase::Disconnected: break;
  }
  return "disconnected: " + EscapeControls(s.reason) + "\n" + whatNext(s);
}

void heldInput::note(uint8_t kind, int32_t arg) {
  // Sets make a repeated down count once and an up for something not held do nothing. Other kinds
  // of input leave nothing pressed and are ignored.
  switch (kind) {
    case proto::KindKeyDown: keys_.insert(arg); break;
    case proto::KindKeyUp: keys_.erase(arg); break;
    case proto::KindButtonDown: buttons_.insert(arg); break;
    case proto::KindButtonUp: buttons_.erase(arg); break;
    default: break;
  }
}

std::vector<heldInput::release> heldInput::releaseAll() {
  std::vector<release> out;
  for (int32_t k : keys_) out.push_back({proto::KindKeyUp, k});
  for (int32_t b : buttons_) out.push_back({proto::KindButtonUp, b});
  // Cleared so that a second call, say on closing after losing the focus, returns nothing.
  keys_.clear();
  buttons_.clear();
  return out;
}

int32_t wheelUnits::add(float notches) {
  const float total = rest_ + notches * 120.0f;
  // Truncation is toward zero, so the remainder keeps the sign of the movement. Two turns of 1/64
  // notch are 1.875 units each: the first returns 1 and keeps 0.875, the second makes 2.75,
  // returns 2 and keeps 0.75.
  const float whole = std::trunc(total);
  rest_ = total - whole;
  return static_cast<int32_t>(whole);
}

// The caller holds mu_, and w_, h_ and marked_ must already describe the same picture, since the
// tile grid is computed from the size and indexes marked_ directly.
void pictureBuffer::markLocked(const tile::Rect& r) {
  const int cols = (w_ + tile::TileSize - 1) / tile::TileSize;
  const int rows = (h_ + tile::TileSize - 1) / tile::TileSize;
  const int tx0 = std::max(0, r.X / tile::TileSize);
  const int ty0 = std::max(0, r.Y / tile::TileSize);
  // The end is exclusive and rounded up, so a partly covered tile counts. With tile size T, a
  // rectangle at T - 1 that is 2 wide covers tiles 0 and 1.
  const int tx1 = std::min(cols, (r.X + r.W + tile::TileSize - 1) / tile::TileSize);
  const int ty1 = std::min(rows, (r.Y + r.H + tile::TileSize - 1) / tile::TileSize);
  for (int ty = ty0; ty < ty1; ty++) {
    for (int tx = tx0; tx < tx1; tx++) {
      const int i = ty * cols + tx;
      if (!marked_[i]) {
        marked_[i] = 1;
        order_.push_back(i);
      }
    }
  }
}

bool pictureBuffer::put(const tile::Frame& f, const std::vector<tile::Rect>& rects) {
  std::lock_guard lk(mu_);
  // Taken before any marking. Tiles still waiting mean an earlier put already asked for a wake,
  // and the coming drain will take the new ones too.
  const bool wake = order_.empty();
  if (f.W != w_ || f.H != h_ || pix_.size() != f.Pix.size()) {
    // A new size: the whole picture, every tile (in the storage there is).
    w_ = f.W;
    h_ = f.H;
    pix_.assign(f.Pix.begin(), f.Pix.end());
    TrimAfterUse(trim_, pix_, pix_.size());
    marked_.assign(static_cast<size_t>(f.Tiles()), 0);
    // The old indices belong to the old grid and could point outside the new one, so they go
    // before the whole picture is marked.
    order_.clear();
    markLocked({0, 0, w_, h_});
    return true;
  }
  TrimAfterUse(trim_, pix_, pix_.size());
  const size_t pitch = static_cast<size_t>(w_) * 4;
  for (tile::Rect r : rects) {
    // Only what lies inside the picture.
    const int x0 = std::max(0, r.X), y0 = std::max(0, r.Y);
    const int x1 = std::min(w_, r.X + r.W), y1 = std::min(h_, r.Y + r.H);
    // Besides saving work, this keeps a negative width from becoming a huge unsigned length in the
    // memcpy.
    if (x0 >= x1 || y0 >= y1) continue;
    for (int y = y0; y < y1; y++) {
      const size_t at = y * pitch + static_cast<size_t>(x0) * 4;
      // One offset serves both buffers because size and byte count were found equal above; rows
      // are packed at four bytes a pixel.
      std::memcpy(pix_.data() + at, f.Pix.data() + at, static_cast<size_t>(x1 - x0) * 4);
    }
    markLocked({x0, y0, x1 - x0, y1 - y0});
  }
  return wake && !order_.empty();
}

textureSize::size textureSize::forPicture(size have, int w, int h) {
  auto area = [](size s) { return static_cast<uint64_t>(s.w) * static_cast<uint64_t>(s.h); };
  // A ring of the last Recent sizes. The present picture is stored before the maximum is taken, so
  // the wanted size always holds it; unused slots are 0 by 0 and do not count.
  recent_[next_++ % Recent] = {w, h};
  size all;
  // Width and height are maximised separately, so the result can exceed every single picture:
  // 1920x1080 and 1080x1920 give 1920x1920. That is why the area is checked next.
  for (const size& s : recent_) all = {std::max(all.w, s.w), std::max(all.h, s.h)};
  const size want = area(all) <= proto::MaxPictureArea ? all : size{w, h};
  const bool fits = have.w >= w && have.h >= h;
  // A 3840x2160 texture is kept while a picture of that size is among the recent ones. Once they
  // need only 1920x1080, its area is four times the need and it is replaced; exactly twice would
  // still be kept.
  if (fits && area(have) <= 2 * area(want)) return have;
  return want;
}

tile::Frame pictureBuffer::snapshot() const {
  // Held across the copy, so a put on the other task cannot mix two pictures or pair one's size
  // with the other's pixels.
  std::lock_guard lk(mu_);
  tile::Frame f;
  f.W = w_;
  f.H = h_;
  f.Pix = pix_;
  return f;
}

}  // namespace vl::viewcli

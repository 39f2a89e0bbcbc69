// The parts of vl-view that need no display: the key table, where the picture sits
// in the window and how pointer positions map back onto it, the window title, the
// input a person still holds, the wheel's fractions, and the picture buffer that
// the connection fills and the window drains.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/trim.h"
#include "tile/tile.h"

namespace vl::viewcli {

// The key code the host injects for a key at the position of the USB HID usage
// (which is what SDL's scancodes are): the Windows virtual-key code of a US layout
// in the low byte, bit 8 for keys that need the extended flag. None for a key the
// host has no code for.
std::optional<int32_t> keyCode(int scancode);

// What one key press sends to the host (docs/keyboard.md). Modifiers and keys that
// type nothing (arrows, keypad, function keys, Enter, Space) go by their place;
// a letter or digit goes as a key standing for that character, which the host
// presses in its own layout; any other character the press typed here (punctuation,
// umlauts, AltGr's characters, what a dead key composed) goes as that text. With
// Control, Alt or the Windows key held (a shortcut) the press types nothing: it
// goes as the key, letters by the character the layout here gives them, the rest
// by place. A press that typed nothing without such a modifier (a dead key,
// waiting for the next) sends nothing; the space bar completing a dead key sends
// what it typed.
struct keyPress {
  enum class Send { Nothing, Key, Text };
  Send send = Send::Nothing;
  int32_t code = 0;  // for Key
  bool operator==(const keyPress&) const = default;
};
// scancode and sym: SDL's for the key (its place, and what the layout in effect
// gives it); mods: SDL's modifier state; text: what the press typed (the text
// input that follows it), empty for none.
keyPress pressOf(int scancode, int32_t sym, uint16_t mods, std::string_view text);

// The keys sent as keys and not yet let go, by scancode: a key comes up as the
// code it went down as, even when the layout changed in between.
class keysDown {
 public:
  // What a press sends (pressOf), remembered for its release.
  keyPress press(int scancode, int32_t sym, uint16_t mods, std::string_view text);
  // The code to let go of for a release; none when the press sent no key.
  std::optional<int32_t> release(int scancode);
  void clear() { down_.clear(); }

 private:
  std::vector<std::pair<int, int32_t>> down_;
};

// Whether a key press (SDL's key and modifiers) is the viewer's own full-screen
// toggle, Ctrl+Alt+Enter, which the host never receives. F11, the usual choice,
// belongs to the host's programs.
bool fullScreenKey(int32_t sym, uint16_t mods);

// Whether SDL's video driver shows windows to a person. SDL falls back to drawing
// into memory ("offscreen", "dummy") when no window system answers; that counts
// only when asked (the driver named in SDL_VIDEODRIVER, which may list several).
bool showsWindows(const char* driver, const char* asked);

// What the viewer says when the host did not apply an input: what the input was
// (kept when it was sent) and why, by the receipt's status.
std::string refusal(const std::string& what, uint8_t status);

// Where the picture is drawn inside the window: scaled to fit with its aspect kept,
// centred, bars on the other sides; 1:1 when the window is the picture's size.
struct placement {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const placement&) const = default;
};
placement fit(int winW, int winH, int picW, int picH);

// The picture pixel under window position (wx, wy), clamped to the picture.
struct point {
  int32_t x = 0, y = 0;
  bool operator==(const point&) const = default;
};
point toPicture(const placement& p, int picW, int picH, int wx, int wy);

// Where the window goes for a picture of a new size: the picture one to one where
// the screen's usable area (the screen less panels and docks) holds it with the
// window manager's frame around it, else scaled down to fit there. The window
// stays where it is (at) as far as that keeps it, frame included, inside the area;
// a window too large for the area starts at its top-left. Returns the window's
// inside: the position and size SDL takes.
struct frame {
  int left = 0, top = 0, right = 0, bottom = 0;
};
placement placeWindow(const placement& usable, const frame& f, int atX, int atY, int picW, int picH);

// The state the window's title and the text over its picture tell.
struct status {
  enum class Phase { Connecting, Pairing, Connected, Disconnected };
  Phase phase = Phase::Connecting;
  std::string addr;
  std::string hostName;  // from the host: escaped before it is shown
  int w = 0, h = 0;      // 0: not known yet
  std::string reason;    // why the session ended (Disconnected)
  int64_t refused = 0;   // inputs the host reported as failed in this session
  // Disconnected: when the viewer dials again by itself (a clock time, "14:03:21");
  // empty when it waits for the person.
  std::string redialAt;
  bool replaced = false;  // Disconnected: another viewer took the session over
};
std::string title(const status& s);
// The lines written over the picture (or the empty window) while no session shows
// one live: what is going on and what the person can do. Empty while connected.
std::string banner(const status& s);

// Keys and buttons that went down on the host and have not come up again, so that
// losing the focus or closing the window does not leave them pressed there.
class heldInput {
 public:
  struct release {
    uint8_t kind;  // key up or button up
    int32_t arg;
    bool operator==(const release&) const = default;
  };
  // Notes an input that is about to be sent.
  void note(uint8_t kind, int32_t arg);
  // The ups that let go of everything held, keys first; forgets them.
  std::vector<release> releaseAll();
  bool empty() const { return keys_.empty() && buttons_.empty(); }

 private:
  std::set<int32_t> keys_;
  std::set<int32_t> buttons_;
};

// Turns the wheel's notches (fractions from touchpads and smooth wheels) into the
// wire's units, 120 a notch, carrying what is left over to the next turn.
class wheelUnits {
 public:
  int32_t add(float notches);

 private:
  float rest_ = 0;
};

// Decides which typed texts go to the host: a key sent by its code already types
// its character there, so the text the same keystroke yields here is dropped;
// texts that come without such a key (input methods, compose, characters the
// keyboard has no key for) are sent.
class textGate {
 public:
  void keyDown(bool sentAsKey) { swallow_ = sentAsKey; }
  void keyUp() { swallow_ = false; }
  // Whether the text that just arrived goes to the host.
  bool text() {
    const bool send = !swallow_;
    swallow_ = false;
    return send;
  }

 private:
  bool swallow_ = false;
};

// Which texture the window draws a picture from. A texture is made for one size, so
// a host that changes sizes would cost a new one (up to 128 MiB) each time. So a
// texture that holds the picture is kept (drawn from its top-left part); a new one
// holds every size of the recent pictures where that stays within the largest
// picture, else the picture's size alone; and one that is more than twice what the
// recent pictures need gives way to what they need.
class textureSize {
 public:
  struct size {
    int w = 0, h = 0;
    bool operator==(const size&) const = default;
  };
  static constexpr size_t Recent = Trimmer::Uses;
  // The texture for a w by h picture, the window's texture being have (0 by 0: none).
  size forPicture(size have, int w, int h);

 private:
  size recent_[Recent] = {};
  size_t next_ = 0;
};

// The latest picture as the connection delivered it, and which parts of it the
// window has not taken yet. put runs on the connection's picture task and only
// copies; drain runs on the window's task.
class pictureBuffer {
 public:
  // Copies the rectangles of f that changed; true when the window has to be woken
  // (nothing was waiting before).
  bool put(const tile::Frame& f, const std::vector<tile::Rect>& rects);
  // The picture's size and the parts changed since the last drain (the whole
  // picture after a size change), each handed to upload with the first pixel of
  // the rectangle and the row pitch in bytes; forgets them. False when nothing
  // changed.
  template <typename Fn>
  bool drain(int& w, int& h, Fn&& upload) {
    std::lock_guard lk(mu_);
    w = w_;
    h = h_;
    if (order_.empty()) return false;
    tile::Frame shape;
    shape.W = w_;
    shape.H = h_;
    for (int i : order_) {
      const tile::Rect r = shape.TileRect(i);
      upload(r, pix_.data() + (static_cast<size_t>(r.Y) * w_ + r.X) * 4, w_ * 4);
      marked_[i] = 0;
    }
    order_.clear();
    return true;
  }
  // A copy of the picture (for tests and saving).
  tile::Frame snapshot() const;

 private:
  mutable std::mutex mu_;
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> pix_;
  // Changed tiles not yet drained: a mark per tile, and the marked ones in the
  // order they changed, so a tile that changes twice is uploaded once.
  std::vector<uint8_t> marked_;
  std::vector<int> order_;
  Trimmer trim_;  // pix_ keeps its storage across sizes but not after a burst of large ones
  void markLocked(const tile::Rect& r);
};

}  // namespace vl::viewcli

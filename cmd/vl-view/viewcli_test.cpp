#include <SDL_keycode.h>
#include <SDL_scancode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/version.h"
#include "notes.h"
#include "proto/proto.h"
#include "realmain.h"
#include "viewlib.h"

namespace vl::viewcli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(KeyTable, KeysByPosition) {
  struct {
    int sc;
    std::optional<int32_t> code;
  } cases[] = {
      {SDL_SCANCODE_A, 0x41},
      {SDL_SCANCODE_Z, 0x5A},
      {SDL_SCANCODE_1, 0x31},
      {SDL_SCANCODE_9, 0x39},
      {SDL_SCANCODE_0, 0x30},
      {SDL_SCANCODE_F1, 0x70},
      {SDL_SCANCODE_F12, 0x7B},
      {SDL_SCANCODE_F13, 0x7C},
      {SDL_SCANCODE_RETURN, 0x0D},
      {SDL_SCANCODE_KP_ENTER, 0x10D},  // the same key code, told apart by the extended flag
      {SDL_SCANCODE_LCTRL, 0xA2},
      {SDL_SCANCODE_RCTRL, 0x1A3},
      {SDL_SCANCODE_LALT, 0xA4},
      {SDL_SCANCODE_RALT, 0x1A5},
      {SDL_SCANCODE_LSHIFT, 0xA0},
      {SDL_SCANCODE_RSHIFT, 0xA1},  // not extended, unlike the other right-hand modifiers
      {SDL_SCANCODE_LEFT, 0x125},
      {SDL_SCANCODE_DELETE, 0x12E},
      {SDL_SCANCODE_KP_1, 0x61},
      {SDL_SCANCODE_KP_9, 0x69},
      {SDL_SCANCODE_KP_0, 0x60},
      {SDL_SCANCODE_KP_PERIOD, 0x6E},
      {SDL_SCANCODE_KP_DIVIDE, 0x16F},
      {SDL_SCANCODE_SEMICOLON, 0xBA},
      {SDL_SCANCODE_GRAVE, 0xC0},
      {SDL_SCANCODE_NONUSBACKSLASH, 0xE2},
      {SDL_SCANCODE_LGUI, 0x15B},
      {SDL_SCANCODE_UNKNOWN, std::nullopt},
      {SDL_SCANCODE_KP_EQUALS, std::nullopt},
      {SDL_SCANCODE_MODE, std::nullopt},
      {SDL_NUM_SCANCODES, std::nullopt},
      {-1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyCode(c.sc), c.code) << c.sc;
  }
}

// Each key reaches the host as a key of its own, and the keys the host always
// presses as extended carry the flag from here too.
TEST(KeyTable, CodesAreDistinctAndExtendedKeysFlagged) {
  const std::set<int32_t> hostExtended = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2C,
                                          0x2D, 0x2E, 0x5B, 0x5C, 0x5D, 0x6F, 0x90, 0xA3, 0xA5};
  std::map<int32_t, int> seen;
  for (int sc = 0; sc < SDL_NUM_SCANCODES; sc++) {
    std::optional<int32_t> code = keyCode(sc);
    if (!code) continue;
    EXPECT_NE(*code & 0xFF, 0) << sc;
    EXPECT_EQ(*code & ~0x1FF, 0) << sc;
    if (hostExtended.count(*code & 0xFF)) {
      EXPECT_TRUE(*code & 0x100) << sc;
    }
    auto [it, fresh] = seen.emplace(*code, sc);
    // Backslash and the ISO "#" key sit at the same place of the two layouts.
    if (!fresh) {
      EXPECT_EQ(std::set<int>({it->second, sc}),
                std::set<int>({SDL_SCANCODE_BACKSLASH, SDL_SCANCODE_NONUSHASH}));
    }
  }
  EXPECT_GE(seen.size(), 100u);
}

TEST(Placement, LetterboxKeepsTheAspect) {
  struct {
    int ww, wh, pw, ph;
    placement want;
  } cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  // 1:1
      {960, 540, 1920, 1080, {0, 0, 960, 540}},       // half, no bars
      {1000, 1080, 1920, 1080, {0, 258, 1000, 563}},  // too narrow: bars above and below
      {1920, 600, 1920, 1080, {426, 0, 1067, 600}},   // too low: bars left and right
      {3840, 2160, 320, 240, {480, 0, 2880, 2160}},   // larger than the picture
      {1, 1000, 1920, 1080, {0, 499, 1, 1}},          // never less than a pixel
      {0, 100, 320, 240, {}},
      {320, 240, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ww << "x" << c.wh << " for " << c.pw << "x" << c.ph);
    const placement p = fit(c.ww, c.wh, c.pw, c.ph);
    EXPECT_EQ(p, c.want) << p.x << "," << p.y << " " << p.w << "x" << p.h;
  }
}

TEST(Placement, WindowPositionsMapBackOntoThePicture) {
  const placement same = fit(320, 240, 320, 240);
  const placement dbl = fit(640, 480, 320, 240);
  const placement boxed = fit(800, 480, 320, 240);  // 640x480 at x 80
  struct {
    const char* name;
    placement p;
    int wx, wy;
    point want;
  } cases[] = {
      {"1:1 origin", same, 0, 0, {0, 0}},
      {"1:1 last pixel", same, 319, 239, {319, 239}},
      {"1:1 inside", same, 17, 200, {17, 200}},
      {"1:1 right of and below", same, 500, 900, {319, 239}},
      {"1:1 left of and above", same, -5, -1, {0, 0}},
      {"double: both window pixels of a picture pixel", dbl, 2, 3, {1, 1}},
      {"double: last window pixel", dbl, 639, 479, {319, 239}},
      {"double: first of the last pair", dbl, 638, 478, {319, 239}},
      {"bar on the left", boxed, 40, 100, {0, 50}},
      {"first picture pixel after the bar", boxed, 80, 0, {0, 0}},
      {"one pixel into the bar", boxed, 79, 0, {0, 0}},
      {"bar on the right", boxed, 790, 479, {319, 239}},
      {"picture's right edge", boxed, 719, 0, {319, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const point got = toPicture(c.p, 320, 240, c.wx, c.wy);
    EXPECT_EQ(got, c.want) << got.x << "," << got.y;
  }
  // Every picture pixel is reachable through a window scaled down by a third.
  const placement third = fit(213, 160, 320, 240);
  std::set<int> xs;
  for (int wx = 0; wx < third.w; wx++) xs.insert(toPicture(third, 320, 240, wx, 0).x);
  EXPECT_EQ(*xs.begin(), 0);
  EXPECT_EQ(*xs.rbegin(), 319 - 1) << "a shrunk window skips pixels but ends at the edge's neighbour";
}

TEST(Title, SaysHostSizeAndState) {
  using P = status::Phase;
  struct {
    status s;
    std::string want;
  } cases[] = {
      {{P::Connecting, "10.0.0.1:7000"}, "vl-view: 10.0.0.1:7000 - connecting"},
      {{P::Pairing, "10.0.0.1:7000"}, "vl-view: 10.0.0.1:7000 - pairing"},
      {{P::Connected, "h:1", "desk", 1920, 1080}, "vl-view: desk 1920x1080 - connected"},
      {{P::Connected, "h:1", "", 1920, 1080}, "vl-view: h:1 1920x1080 - connected"},  // version 0
      {{P::Connected, "h:1", "desk", 1920, 1080, "", 1},
       "vl-view: desk 1920x1080 - connected - 1 input refused by the host"},
      {{P::Connected, "h:1", "desk", 1920, 1080, "", 3},
       "vl-view: desk 1920x1080 - connected - 3 inputs refused by the host"},
      {{P::Disconnected, "h:1", "desk", 800, 600, "remote: code 1 \"refused\""},
       "vl-view: desk 800x600 - disconnected: remote: code 1 \"refused\" (F5 reconnects)"},
      // What the host names itself and what a close reason says cannot add lines
      // or drive a terminal that shows the title.
      {{P::Disconnected, "h:1", "evil\n\x1b[2J", 0, 0, "bye\r\nnow"},
       "vl-view: evil\\x0a\\x1b[2J - disconnected: bye\\x0d\\x0anow (F5 reconnects)"},
      {{P::Disconnected, "h:1", "desk", 800, 600, "the host stopped", 0, "14:03:21"},
       "vl-view: desk 800x600 - disconnected: the host stopped - reconnecting at 14:03:21 (F5 now)"},
      {{P::Disconnected, "h:1", "desk", 800, 600, "replaced by a new viewer", 0, "", true},
       "vl-view: desk 800x600 - disconnected: replaced by a new viewer (F5 takes the session back)"},
  };
  for (const auto& c : cases) EXPECT_EQ(title(c.s), c.want);
}

TEST(ViewerKeys, CtrlAltEnterIsTheViewersOwn) {
  struct {
    int32_t sym;
    uint16_t mods;
    bool own;
  } cases[] = {
      {SDLK_RETURN, KMOD_LCTRL | KMOD_LALT, true},
      {SDLK_KP_ENTER, KMOD_RCTRL | KMOD_LALT, true},
      {SDLK_RETURN, KMOD_LCTRL | KMOD_RALT | KMOD_SHIFT, true},
      {SDLK_RETURN, KMOD_LCTRL, false},
      {SDLK_RETURN, KMOD_LALT, false},
      {SDLK_RETURN, KMOD_NONE, false},
      {SDLK_F11, KMOD_NONE, false},
      {SDLK_F11, KMOD_LCTRL | KMOD_LALT, false},
  };
  for (const auto& c : cases) EXPECT_EQ(fullScreenKey(c.sym, c.mods), c.own) << c.sym << " " << c.mods;
}

TEST(ViewerDisplay, OnlyWindowSystemsOrADriverAskedFor) {
  struct {
    const char* driver;
    const char* asked;
    bool shows;
  } cases[] = {
      {"x11", nullptr, true},      {"wayland", nullptr, true},          {"windows", nullptr, true},
      {"offscreen", nullptr, false}, {"dummy", nullptr, false},         {nullptr, nullptr, false},
      {"offscreen", "x11", false}, {"offscreen", "OFFSCREEN", true},    {"dummy", "x11,dummy", true},
      {"dummy", "x11,dummyish", false}, {"offscreen", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(showsWindows(c.driver, c.asked), c.shows)
        << (c.driver ? c.driver : "(none)") << " asked " << (c.asked ? c.asked : "(none)");
  }
}

// The text over the picture: nothing while connected, else the state and what the
// person can do, on lines of their own.
TEST(Banner, SaysTheStateAndWhatToDo) {
  using P = status::Phase;
  struct {
    status s;
    std::string want;
  } cases[] = {
      {{P::Connecting, "10.0.0.1:7000"}, "connecting to 10.0.0.1:7000"},
      {{P::Pairing, "10.0.0.1:7000"}, "pairing with 10.0.0.1:7000"},
      {{P::Connected, "h:1", "desk", 1920, 1080}, ""},
      {{P::Disconnected, "h:1", "desk", 800, 600, "wrong pairing code"}, "disconnected: wrong pairing code\nF5 reconnects"},
      {{P::Disconnected, "h:1", "desk", 800, 600, "the host stopped", 0, "09:00:05"},
       "disconnected: the host stopped\nreconnecting at 09:00:05 (F5 now)"},
      {{P::Disconnected, "h:1", "", 0, 0, "replaced by a new viewer", 0, "", true},
       "disconnected: replaced by a new viewer\nF5 takes the session back"},
      {{P::Disconnected, "h:1", "a\nb", 0, 0, "x\ny"}, "disconnected: x\\x0ay\nF5 reconnects"},
  };
  for (const auto& c : cases) EXPECT_EQ(banner(c.s), c.want);
}

// A new picture size: one to one where the usable area holds it with the frame,
// else scaled down; the window kept where it is as far as the area allows.
TEST(Placement, TheWindowFitsTheUsableArea) {
  const placement fullHD{0, 0, 1920, 1080};
  const placement underPanel{0, 0, 1920, 1040};  // a 40-pixel panel at the bottom
  const placement topPanel{0, 28, 1920, 1052};   // and one at the top
  const frame none{};
  const frame deco{1, 24, 1, 1};
  struct {
    const char* name;
    placement usable;
    frame f;
    int atX, atY, picW, picH;
    placement want;
  } cases[] = {
      {"fits: stays where it is", fullHD, none, 100, 50, 320, 240, {100, 50, 320, 240}},
      {"fits, but would hang off the right and bottom", fullHD, none, 1800, 1000, 320, 240, {1600, 840, 320, 240}},
      {"the screen's size on a screen of that size", fullHD, none, 0, 0, 1920, 1080, {0, 0, 1920, 1080}},
      {"the screen's size above a panel", underPanel, none, 0, 0, 1920, 1080, {0, 0, 1849, 1040}},
      {"the screen's size inside a frame", fullHD, deco, 0, 0, 1920, 1080, {1, 24, 1876, 1055}},
      {"panel and frame", topPanel, deco, 300, 300, 1920, 1080, {93, 52, 1826, 1027}},
      {"a smaller picture inside a frame, off the top-left", fullHD, deco, -50, -50, 800, 600, {1, 24, 800, 600}},
      {"far larger than the screen", fullHD, none, 10, 10, 16384, 2048, {0, 10, 1920, 240}},
      {"an area elsewhere on a second screen", {1920, 0, 1280, 1024}, none, 0, 0, 640, 480, {1920, 0, 640, 480}},
      {"no picture", fullHD, none, 0, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const placement p = placeWindow(c.usable, c.f, c.atX, c.atY, c.picW, c.picH);
    EXPECT_EQ(p, c.want) << p.x << "," << p.y << " " << p.w << "x" << p.h;
    if (c.picW > 0) {
      EXPECT_GE(p.x - c.f.left, c.usable.x);
      EXPECT_GE(p.y - c.f.top, c.usable.y);
      EXPECT_LE(p.x + p.w + c.f.right, c.usable.x + c.usable.w);
      EXPECT_LE(p.y + p.h + c.f.bottom, c.usable.y + c.usable.h);
    }
  }
}

// The window acts on a note only while the session that posted it is the current
// one and has not ended: whatever a session's tasks post late, the title never
// goes back to "connected" after its end, so F5 and -reconnect can dial again.
TEST(Sessions, LateNotesOfAnEndedOrEarlierSessionChangeNothing) {
  using P = status::Phase;
  using W = note::What;
  // A step is a dial (from the window) or a note of the session with that number.
  struct step {
    bool dial = false;
    W what = W::Ended;
    uint64_t session = 0;
    bool taken = false;  // whether the window acts on the note
  };
  const step dial{true};
  struct {
    std::string name;
    std::vector<step> steps;
    P phase;
    int64_t refused;
    bool over;
  } cases[] = {
      {"a picture in the same batch as the end",
       {dial, {false, W::Dialled, 1, true}, {false, W::Picture, 1, true}, {false, W::Ended, 1, true},
        {false, W::Picture, 1, false}, {false, W::Refused, 1, false}},
       P::Disconnected, 0, true},
      {"the end of the session before a redial",
       {dial, {false, W::Picture, 1, true}, dial, {false, W::Ended, 1, false}, {false, W::Picture, 1, false},
        {false, W::Refused, 1, false}},
       P::Connecting, 0, false},
      {"a redial that gets through",
       {dial, {false, W::Ended, 1, true}, dial, {false, W::Picture, 1, false}, {false, W::Picture, 2, true},
        {false, W::Refused, 2, true}},
       P::Connected, 1, false},
      {"only one end counts",
       {dial, {false, W::Ended, 1, true}, {false, W::Ended, 1, false}}, P::Disconnected, 0, true},
      {"nothing before the first dial", {{false, W::Picture, 0, false}, {false, W::Ended, 0, false}},
       P::Connecting, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions s;
    for (const step& st : c.steps) {
      if (st.dial) {
        s.begin(false);
        continue;
      }
      note n;
      n.what = st.what;
      n.session = st.session;
      n.w = 640;
      n.h = 480;
      EXPECT_EQ(s.take(n), st.taken) << static_cast<int>(st.what) << " of session " << st.session;
    }
    EXPECT_EQ(s.st().phase, c.phase);
    EXPECT_EQ(s.st().refused, c.refused);
    EXPECT_EQ(s.over(), c.over) << "whether F5 and -reconnect dial again";
  }
}

// The window's texture is made anew only when a picture does not fit the one it
// has, and then to fit both sizes (within the largest picture), so a host that
// alternates sizes costs no texture per picture; one left mostly unused by the
// recent pictures gives way to one of the picture's size.
TEST(TextureSize, KeptAcrossSizesWithinTheLargestPicture) {
  using S = textureSize::size;
  struct step {
    int w, h;
    S want;
  };
  struct {
    std::string name;
    std::vector<step> steps;
  } cases[] = {
      {"the first picture", {{1920, 1080, {1920, 1080}}}},
      {"a smaller picture fits",
       {{1920, 1080, {1920, 1080}}, {1280, 720, {1920, 1080}}, {1920, 1080, {1920, 1080}}, {1280, 720, {1920, 1080}}}},
      {"a taller one: both fit the next",
       {{4096, 1024, {4096, 1024}}, {1024, 4096, {4096, 4096}}, {4096, 1024, {4096, 4096}},
        {1024, 4096, {4096, 4096}}}},
      {"beyond the largest picture: each its own",
       {{16384, 2048, {16384, 2048}}, {2048, 16384, {2048, 16384}}, {16384, 2048, {16384, 2048}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    textureSize ts;
    S have;
    for (const step& st : c.steps) {
      have = ts.forPicture(have, st.w, st.h);
      EXPECT_EQ(have, st.want) << st.w << "x" << st.h;
    }
  }
  // A host that went small and stays so: the large texture goes after a while.
  textureSize ts;
  S have = ts.forPicture({}, 3840, 2160);
  int pictures = 0;
  while (have == S{3840, 2160} && pictures < 100) {
    have = ts.forPicture(have, 1280, 720);
    pictures++;
  }
  EXPECT_EQ(have, (S{1280, 720}));
  EXPECT_EQ(pictures, static_cast<int>(Trimmer::Uses));
}

TEST(HeldInput, ReleasesWhatIsStillDown) {
  heldInput h;
  EXPECT_TRUE(h.releaseAll().empty());
  h.note(proto::KindKeyDown, 0xA0);   // shift
  h.note(proto::KindKeyDown, 0x41);   // a, repeated by the keyboard
  h.note(proto::KindKeyDown, 0x41);
  h.note(proto::KindKeyUp, 0x41);     // a is up again
  h.note(proto::KindKeyDown, 0x125);  // left arrow, extended
  h.note(proto::KindButtonDown, 2);
  h.note(proto::KindButtonDown, 0);
  h.note(proto::KindButtonUp, 0);
  h.note(proto::KindMove, 0);
  h.note(proto::KindWheel, 120);
  EXPECT_FALSE(h.empty());
  using R = heldInput::release;
  EXPECT_THAT(h.releaseAll(), ElementsAre(R{proto::KindKeyUp, 0xA0}, R{proto::KindKeyUp, 0x125},
                                          R{proto::KindButtonUp, 2}));
  EXPECT_TRUE(h.empty());
  EXPECT_TRUE(h.releaseAll().empty()) << "released once, not again";
}

TEST(WheelUnits, NotchesAndFractions) {
  struct {
    std::vector<float> in;
    std::vector<int32_t> want;
  } cases[] = {
      {{1}, {120}},
      {{-1}, {-120}},
      {{2, -1}, {240, -120}},
      {{0.25f, 0.25f, 0.25f, 0.25f}, {30, 30, 30, 30}},
      {{0.004f, 0.004f, 0.004f}, {0, 0, 1}},  // fractions of a unit add up
      {{0.5f, -0.5f}, {60, -60}},
  };
  for (const auto& c : cases) {
    wheelUnits w;
    std::vector<int32_t> got;
    for (float f : c.in) got.push_back(w.add(f));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
  }
}

// One keystroke types one character on the host: a key sent by its code already
// types there, so the text the same keystroke yields here must not follow it.
TEST(TextGate, OneKeystrokeOneCharacter) {
  textGate g;
  g.keyDown(true);  // "a" sent as a key
  EXPECT_FALSE(g.text());
  g.keyUp();
  g.keyDown(false);  // a key without a code on the host: its text goes
  EXPECT_TRUE(g.text());
  g.keyUp();
  EXPECT_TRUE(g.text()) << "an input method's text comes without a key";
  g.keyDown(true);  // an arrow key: no text follows it
  g.keyUp();
  EXPECT_TRUE(g.text()) << "a later composed text is not taken for the arrow's";
  g.keyDown(true);
  EXPECT_FALSE(g.text());
  EXPECT_TRUE(g.text()) << "only the text right after the key";
}

tile::Frame pattern(int w, int h, uint8_t seed) {
  tile::Frame f(w, h);
  for (size_t i = 0; i < f.Pix.size(); i++) f.Pix[i] = static_cast<uint8_t>(i * 7 + seed);
  return f;
}

struct drained {
  int w = 0, h = 0;
  std::vector<tile::Rect> rects;
  bool changed = false;
};

// Drains b into dst (w by h, 4 bytes a pixel) as a texture would take it.
drained drainInto(pictureBuffer& b, tile::Frame& dst) {
  drained d;
  d.changed = b.drain(d.w, d.h, [&](const tile::Rect& r, const uint8_t* pix, int pitch) {
    if (dst.W != d.w || dst.H != d.h) dst = tile::Frame(d.w, d.h);
    for (int y = 0; y < r.H; y++) {
      std::memcpy(dst.Pix.data() + ((static_cast<size_t>(r.Y) + y) * d.w + r.X) * 4, pix + y * pitch,
                  static_cast<size_t>(r.W) * 4);
    }
    d.rects.push_back(r);
  });
  return d;
}

TEST(PictureBuffer, CopiesOnlyTheChangedRectanglesAndUploadsEachTileOnce) {
  pictureBuffer b;
  tile::Frame tex;
  EXPECT_FALSE(drainInto(b, tex).changed);

  // The first picture: every tile, the edge tiles cut to the picture.
  tile::Frame f = pattern(200, 100, 1);
  EXPECT_TRUE(b.put(f, {{0, 0, 64, 64}}));
  drained d = drainInto(b, tex);
  EXPECT_TRUE(d.changed);
  EXPECT_EQ(d.w, 200);
  EXPECT_EQ(d.h, 100);
  EXPECT_EQ(d.rects.size(), 8u);
  EXPECT_EQ(d.rects.back(), (tile::Rect{192, 64, 8, 36}));
  EXPECT_EQ(tex.Pix, f.Pix);

  // Only what the update names is taken: a change outside it stays unseen.
  tile::Frame g = pattern(200, 100, 9);
  EXPECT_TRUE(b.put(g, {{64, 0, 64, 64}}));
  EXPECT_FALSE(b.put(g, {{64, 0, 64, 64}, {128, 64, 64, 36}})) << "woken once until drained";
  EXPECT_FALSE(b.put(g, {{300, 0, 64, 64}, {-64, -64, 10, 10}})) << "rectangles outside are ignored";
  d = drainInto(b, tex);
  EXPECT_THAT(d.rects, ElementsAre(tile::Rect{64, 0, 64, 64}, tile::Rect{128, 64, 64, 36}));
  tile::Frame want = f;
  for (const tile::Rect& r : d.rects) {
    for (int y = r.Y; y < r.Y + r.H; y++) {
      std::memcpy(want.Pix.data() + (y * 200 + r.X) * 4, g.Pix.data() + (y * 200 + r.X) * 4, r.W * 4);
    }
  }
  EXPECT_EQ(tex.Pix, want.Pix);
  EXPECT_EQ(b.snapshot().Pix, want.Pix);
  EXPECT_FALSE(drainInto(b, tex).changed);

  // A rectangle across tiles marks each tile it touches.
  EXPECT_TRUE(b.put(g, {{60, 60, 10, 10}}));
  EXPECT_EQ(drainInto(b, tex).rects.size(), 4u);

  // A new size: the whole picture again, whatever the update names.
  tile::Frame big = pattern(300, 70, 3);
  EXPECT_TRUE(b.put(big, {}));
  d = drainInto(b, tex);
  EXPECT_EQ(d.w, 300);
  EXPECT_EQ(d.rects.size(), 10u);
  EXPECT_EQ(tex.Pix, big.Pix);
}

// The picture task puts while the window drains: whatever the interleaving, once
// both stop the window holds the last picture, and it was never woken twice for
// one wait.
TEST(PictureBuffer, PutAndDrainOnTwoTasks) {
  pictureBuffer b;
  constexpr int n = 200;
  std::vector<tile::Frame> frames;
  for (int i = 0; i < n; i++) frames.push_back(pattern(130, 70, static_cast<uint8_t>(i)));
  std::atomic<int> wakes{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (const tile::Frame& f : frames) {
      if (b.put(f, {{0, 0, 130, 70}})) wakes++;
    }
    done = true;
  });
  tile::Frame tex;
  int drains = 0;
  while (!done) {
    if (drainInto(b, tex).changed) drains++;
  }
  producer.join();
  if (drainInto(b, tex).changed) drains++;
  EXPECT_EQ(tex.Pix, frames.back().Pix);
  EXPECT_LE(wakes.load(), drains + 1);
  EXPECT_GE(wakes.load(), 1);
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
  struct {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      {{}, "vl-view: -addr is required\n"},
      {{"-fingerprint", "ab"}, "vl-view: -addr is required\n"},
      {{"-h"}, "Usage of vl-view:\n"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch\nUsage of vl-view:\n"},
      {{"-addr", "h:1", "-reconnect=maybe"}, "invalid value \"maybe\" for flag -reconnect: parse error\n"},
      // A fingerprint with a typo that makes it no fingerprint at all.
      {{"-addr", "h:1", "-fingerprint", std::string(63, 'a')},
       "vl-view: -fingerprint \"" + std::string(63, 'a') + "\" is not a certificate fingerprint"},
      {{"-addr", "h:1", "-fingerprint", std::string(63, 'a') + "g"}, "vl-view: -fingerprint \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    bool ran = false;
    const int code = realMain(c.args, out, err, [&](const options&, std::ostream&, std::ostream&) {
      ran = true;
      return 0;
    });
    EXPECT_EQ(code, 2);
    EXPECT_FALSE(ran);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().substr(0, c.errStart.size()), c.errStart);
  }
}

// -version answers like the other two programs: the name and the version on
// standard output, exit 0, and no window.
TEST(CommandLine, VersionIsPrintedAndNoWindowOpens) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-version"}, {"--version"}, {"-addr", "h", "-version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    bool ran = false;
    const int code = realMain(args, out, err, [&](const options&, std::ostream&, std::ostream&) {
      ran = true;
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(ran);
    EXPECT_EQ(out.str(), "vl-view " + std::string(Version) + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

// The listing names every flag, -version with the rest, and its texts speak of
// what the host has: an identity it prints and a pairing code.
TEST(CommandLine, HelpListsEveryFlag) {
  std::ostringstream out, err;
  EXPECT_EQ(realMain({"-h"}, out, err, [](const options&, std::ostream&, std::ostream&) { return 0; }), 2);
  const std::string usage = err.str();
  for (const char* flag : {"addr string", "code string", "cursor", "fingerprint string", "reconnect",
                           "state-dir string", "v0", "version"}) {
    EXPECT_NE(usage.find(std::string("\n  -") + flag + "\n"), std::string::npos) << flag;
  }
  EXPECT_EQ(usage.find("main window"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("password"), std::string::npos) << usage;
}

TEST(CommandLine, OptionsReachTheWindow) {
  std::ostringstream out, err;
  options got;
  const int code = realMain({"-addr", "10.0.0.1:7000", "-fingerprint", std::string(64, 'a'), "-code", "123456",
                             "-state-dir", "/s", "-v0", "-cursor", "-reconnect"},
                            out, err, [&](const options& o, std::ostream&, std::ostream&) {
                              got = o;
                              return 7;
                            });
  EXPECT_EQ(code, 7) << "the window's exit code";
  EXPECT_EQ(got.addr, "10.0.0.1:7000");
  EXPECT_EQ(got.fingerprint, std::string(64, 'a'));
  EXPECT_EQ(got.code, "123456");
  EXPECT_EQ(got.stateDir, "/s");
  EXPECT_TRUE(got.v0 && got.cursor && got.reconnect);
}

TEST(CommandLine, AnAddressWithoutAPortMeansPort7000) {
  const struct {
    std::string addr, want;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10:7000"},
      {"[2001:db8::1]", "[2001:db8::1]:7000"},
      {"host.example:7001", "host.example:7001"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    std::string got;
    (void)realMain({"-addr", c.addr, "-state-dir", "/s"}, out, err,
                   [&](const options& o, std::ostream&, std::ostream&) {
                     got = o.addr;
                     return 0;
                   });
    EXPECT_EQ(got, c.want) << c.addr;
  }
}

// The viewer's state lies beside the host's: in the local application-data folder
// where there is one (Windows), else in the configuration directory.
TEST(CommandLine, DefaultStateDirectory) {
  const struct {
    std::string localAppData;
    Result<std::string> userConfig;
    char separator;
    std::string want;
  } cases[] = {
      {R"(C:\Users\ann\AppData\Local)", std::string(R"(C:\Users\ann\AppData\Roaming)"), '\\',
       R"(C:\Users\ann\AppData\Local\vorla\vl-view)"},
      {R"(C:\)", Error("no AppData"), '\\', R"(C:\vorla\vl-view)"},
      {"", std::string(R"(C:\Users\ann\AppData\Roaming)"), '\\', R"(C:\Users\ann\AppData\Roaming\vorla\vl-view)"},
      {"", std::string("/home/ann/.config"), '/', "/home/ann/.config/vorla/vl-view"},
      {"", Error("neither $XDG_CONFIG_HOME nor $HOME are defined"), '/', ""},
  };
  for (const auto& c : cases) {
    const systemDirs dirs{[&] { return c.localAppData; }, [&] { return c.userConfig; }, c.separator};
    EXPECT_EQ(defaultStateDir(dirs), c.want) << c.want;
  }
}

// What a key press sends, by what the layout here gives the key and what it typed:
// the same key of a German, French or US keyboard.
TEST(KeyPress, LettersAndDigitsAsKeysOtherCharactersAsTextPlacesForTheRest) {
  using S = keyPress::Send;
  const uint16_t none = KMOD_NONE, shift = KMOD_LSHIFT, caps = KMOD_CAPS, altgr = KMOD_RALT,
                 ctrl = KMOD_LCTRL, alt = KMOD_LALT;
  const struct {
    const char* what;
    int sc;
    int32_t sym;
    uint16_t mods;
    const char* text;
    keyPress want;
  } cases[] = {
      {"us y", SDL_SCANCODE_Y, SDLK_y, none, "y", {S::Key, 'Y'}},
      {"de z (where us has y)", SDL_SCANCODE_Y, SDLK_z, none, "z", {S::Key, 'Z'}},
      {"de Z with Shift", SDL_SCANCODE_Y, SDLK_z, shift, "Z", {S::Key, 'Z'}},
      {"de Z with Caps Lock", SDL_SCANCODE_Y, SDLK_z, caps, "Z", {S::Key, 'Z'}},
      {"fr a (where us has q)", SDL_SCANCODE_Q, SDLK_a, none, "a", {S::Key, 'A'}},
      {"fr m (where us has ;)", SDL_SCANCODE_SEMICOLON, SDLK_m, none, "m", {S::Key, 'M'}},
      {"us 1", SDL_SCANCODE_1, SDLK_1, none, "1", {S::Key, '1'}},
      {"fr & (the 1 key)", SDL_SCANCODE_1, SDLK_1, none, "&", {S::Text, 0}},
      {"fr 1 with Shift", SDL_SCANCODE_1, SDLK_1, shift, "1", {S::Text, 0}},
      {"us ! (Shift 1)", SDL_SCANCODE_1, SDLK_1, shift, "!", {S::Text, 0}},
      {"de ü", SDL_SCANCODE_LEFTBRACKET, 0xFC, none, "\xc3\xbc", {S::Text, 0}},
      {"de ß", SDL_SCANCODE_MINUS, 0xDF, none, "\xc3\x9f", {S::Text, 0}},
      {"de -", SDL_SCANCODE_SLASH, SDLK_MINUS, none, "-", {S::Text, 0}},
      {"us ;", SDL_SCANCODE_SEMICOLON, SDLK_SEMICOLON, none, ";", {S::Text, 0}},
      {"de @ (AltGr q)", SDL_SCANCODE_Q, SDLK_q, altgr, "@", {S::Text, 0}},
      {"Windows AltGr q (Control with right Alt)", SDL_SCANCODE_Q, SDLK_q, altgr | ctrl, "@", {S::Text, 0}},
      {"é after a dead key", SDL_SCANCODE_E, SDLK_e, none, "\xc3\xa9", {S::Text, 0}},
      {"a dead key, waiting", SDL_SCANCODE_EQUALS, 0x40000000, none, "", {S::Nothing, 0}},
      {"ru й", SDL_SCANCODE_Q, 0x439, none, "\xd0\xb9", {S::Text, 0}},
      // Shortcuts: letters by the layout's character, the rest by place.
      {"Control+z on de", SDL_SCANCODE_Y, SDLK_z, ctrl, "", {S::Key, 'Z'}},
      {"Control+c on us", SDL_SCANCODE_C, SDLK_c, ctrl, "", {S::Key, 'C'}},
      {"Alt+f", SDL_SCANCODE_F, SDLK_f, alt, "f", {S::Key, 'F'}},
      {"Control+- on us", SDL_SCANCODE_MINUS, SDLK_MINUS, ctrl, "", {S::Key, 0xBD}},
      {"Control+1 on fr", SDL_SCANCODE_1, SDLK_1, ctrl, "", {S::Key, '1'}},
      {"Control+ü on de", SDL_SCANCODE_LEFTBRACKET, 0xFC, ctrl, "", {S::Key, 0xDB}},
      // Places.
      {"AltGr", SDL_SCANCODE_RALT, SDLK_RALT, none, "", {S::Key, 0x1A5}},
      {"AltGr where SDL calls it Mode", SDL_SCANCODE_MODE, SDLK_MODE, none, "", {S::Key, 0x1A5}},
      {"right Control", SDL_SCANCODE_RCTRL, SDLK_RCTRL, none, "", {S::Key, 0x1A3}},
      {"keypad 7", SDL_SCANCODE_KP_7, SDLK_KP_7, none, "7", {S::Key, 0x67}},
      {"keypad Enter", SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, none, "", {S::Key, 0x10D}},
      {"left arrow", SDL_SCANCODE_LEFT, SDLK_LEFT, shift, "", {S::Key, 0x125}},
      {"Space", SDL_SCANCODE_SPACE, SDLK_SPACE, none, " ", {S::Key, 0x20}},
      {"Space after a dead ^", SDL_SCANCODE_SPACE, SDLK_SPACE, none, "^", {S::Text, 0}},
      {"Enter", SDL_SCANCODE_RETURN, SDLK_RETURN, none, "\r", {S::Key, 0x0D}},
      {"a key without a code", SDL_SCANCODE_F24 + 50, 0, none, "", {S::Nothing, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(pressOf(c.sc, c.sym, c.mods, c.text), c.want) << c.what;
}

// A key comes up as the code it went down as, though the layout changed between.
TEST(KeyPress, ReleaseSendsTheCodeOfThePress) {
  keysDown k;
  EXPECT_EQ(k.press(SDL_SCANCODE_Y, SDLK_y, KMOD_NONE, "y"), (keyPress{keyPress::Send::Key, 'Y'}));
  // Switched to German while held: the repeat and the release stay Y.
  EXPECT_EQ(k.press(SDL_SCANCODE_Y, SDLK_z, KMOD_NONE, "z"), (keyPress{keyPress::Send::Key, 'Y'}));
  EXPECT_EQ(k.release(SDL_SCANCODE_Y), std::optional<int32_t>('Y'));
  EXPECT_EQ(k.release(SDL_SCANCODE_Y), std::nullopt);
  // A key sent as text has nothing to let go of.
  EXPECT_EQ(k.press(SDL_SCANCODE_LEFTBRACKET, 0xFC, KMOD_NONE, "\xc3\xbc").send, keyPress::Send::Text);
  EXPECT_EQ(k.release(SDL_SCANCODE_LEFTBRACKET), std::nullopt);
  k.press(SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_NONE, "");
  k.clear();
  EXPECT_EQ(k.release(SDL_SCANCODE_LSHIFT), std::nullopt);
}

TEST(Refusal, NamesTheInputAndWhy) {
  EXPECT_EQ(refusal("the key F13 (sent as F13)", proto::StatusNoKey),
            "the host did not apply the key F13 (sent as F13): the host's keyboard has no key for it");
  EXPECT_EQ(refusal("the key L (sent as L)", proto::StatusBlocked),
            "the host did not apply the key L (sent as L): the host blocks that key combination");
  EXPECT_EQ(refusal("the text \"x\"", proto::StatusNotActive),
            "the host did not apply the text \"x\": another viewer has the host's input");
  // Versions 0 and 1 say only that it failed.
  EXPECT_EQ(refusal("the key F13 (sent as F13)", proto::StatusFailed),
            "the host did not apply the key F13 (sent as F13): the host could not apply it (its log says why)");
  EXPECT_EQ(refusal("", 9), "the host did not apply an input: the host could not apply it (its log says why)");
}

}  // namespace
}  // namespace vl::viewcli

// One input event from a viewer and the two operations through which it reaches the
// desktop. They live apart from the wire code so that the desktop injector and the
// logged sink (which implement them) and the session server (which calls them) share
// them without depending on how the events travel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl::input {

// Input kinds (Input::Kind). 0 and 8..255 are invalid; the input sinks refuse them.
inline constexpr uint8_t KindMove = 1;
inline constexpr uint8_t KindButtonDown = 2;
inline constexpr uint8_t KindButtonUp = 3;
inline constexpr uint8_t KindWheel = 4;
inline constexpr uint8_t KindKeyDown = 5;
inline constexpr uint8_t KindKeyUp = 6;
inline constexpr uint8_t KindWheelH = 7;

// X and Y of an input that happens where the pointer already is.
inline constexpr int32_t NoPosition = INT32_MIN;

// Bit 8 of a key's Arg: the extended key (right Control and Alt, keypad Enter and
// the keys that Windows marks so).
inline constexpr int32_t KeyExtended = 0x100;

// What a key's Arg means, the same on every host (docs/keyboard.md):
// - the letters A to Z (0x41..0x5A) and the digits 0 to 9 (0x30..0x39) stand for
//   their character: the host presses the key that types it in its own layout as
//   it is at that moment, and types it as text when its layout has no such key;
// - every other code stands for a place on the keyboard: the key a US layout gives
//   that code (modifiers, AltGr, keypad, arrows, function keys, and punctuation).
enum class KeyMeaning { Letter, Digit, Place };
inline KeyMeaning MeaningOf(int32_t arg) {
  const int32_t vk = arg & 0xFF;
  if (vk >= 0x41 && vk <= 0x5A) return KeyMeaning::Letter;
  if (vk >= 0x30 && vk <= 0x39) return KeyMeaning::Digit;
  return KeyMeaning::Place;
}

// A key's Arg in words for messages: "A", "7", "F5", "left arrow", "right Alt",
// "key 0xBA (the ;: key of a US keyboard)", "key code 0x07".
std::string KeyName(int32_t arg);

// The injector's keyboard has no key for an input (and could not type it as text):
// the cause of the error an injector returns then.
extern const Error ErrNoKey;

// One input event.
struct Input {
  uint64_t OpID = 0;  // 0: no receipt wanted
  uint8_t Kind = 0;
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Arg = 0;  // button, wheel delta, or virtual-key code (bit 8: extended key)
  friend bool operator==(const Input&, const Input&) = default;
};

// Applies one input event to the desktop (or to whatever stands in for it).
class Injector {
 public:
  virtual ~Injector() = default;
  virtual Error Inject(const Input& in) = 0;
};

// Types a text. Optional: a session asks an Injector whether it also offers this
// (dynamic_cast), and tells the viewer it can type text only when it does.
class TextInjector {
 public:
  virtual ~TextInjector() = default;
  virtual Error InjectText(std::string_view text) = 0;
};

}  // namespace vl::input

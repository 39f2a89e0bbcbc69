/*
 * Puts a key's Arg into words for messages and defines the error for a key the host's keyboard
 * lacks. Names that follow from the code's value are computed, the others come from a table, and a
 * code found in neither is printed in hex.
 */
#include <fmt/format.h>

#include "input/input.h"

namespace vl::input {

const Error ErrNoKey = Error::Sentinel("input: the host's keyboard has no key for it");

namespace {

struct named {
  int32_t arg;  // with the extended bit where it changes the key
  const char* name;
};

// A key has a second entry with bit 8 set only where that bit changes its name, as with 0x11 and
// 0x111.
constexpr named names[] = {
    {0x08, "Backspace"},       {0x09, "Tab"},
    {0x0C, "Clear"},           {0x0D, "Enter"},
    {0x10D, "keypad Enter"},   {0x10, "Shift"},
    {0x11, "Control"},         {0x111, "right Control"},
    {0x12, "Alt"},             {0x112, "right Alt (AltGr)"},
    {0x13, "Pause"},           {0x14, "Caps Lock"},
    {0x1B, "Escape"},          {0x20, "Space"},
    {0x21, "Page Up"},         {0x22, "Page Down"},
    {0x23, "End"},             {0x24, "Home"},
    {0x25, "left arrow"},      {0x26, "up arrow"},
    {0x27, "right arrow"},     {0x28, "down arrow"},
    {0x29, "Select"},          {0x2A, "Print"},
    {0x2B, "Execute"},         {0x2C, "Print Screen"},
    {0x2D, "Insert"},          {0x2E, "Delete"},
    {0x2F, "Help"},            {0x5B, "left Windows key"},
    {0x5C, "right Windows key"}, {0x5D, "Menu"},
    {0x6A, "keypad *"},        {0x6B, "keypad +"},
    {0x6C, "keypad separator"}, {0x6D, "keypad -"},
    {0x6E, "keypad ."},        {0x6F, "keypad /"},
    {0x90, "Num Lock"},        {0x91, "Scroll Lock"},
    {0xA0, "left Shift"},      {0xA1, "right Shift"},
    {0xA2, "left Control"},    {0xA3, "right Control"},
    {0xA4, "left Alt"},        {0xA5, "right Alt (AltGr)"},
    {0xAD, "Mute"},            {0xAE, "Volume Down"},
    {0xAF, "Volume Up"},       {0xB0, "Next Track"},
    {0xB1, "Previous Track"},  {0xB2, "Stop"},
    {0xB3, "Play/Pause"},
    {0xBA, "the ;: key"},      {0xBB, "the =+ key"},
    {0xBC, "the ,< key"},      {0xBD, "the -_ key"},
    {0xBE, "the .> key"},      {0xBF, "the /? key"},
    {0xC0, "the `~ key"},      {0xDB, "the [{ key"},
    {0xDC, "the \\| key"},     {0xDD, "the ]} key"},
    {0xDE, "the '\" key"},     {0xE2, "the <> key beside left Shift"},
};

}  // namespace

std::string KeyName(int32_t arg) {
  const int32_t vk = arg & 0xFF;
  // Letter and digit codes equal their ASCII characters, so 0x41 gives "A".
  if (MeaningOf(arg) != KeyMeaning::Place) return std::string(1, static_cast<char>(vk));
  if (vk >= 0x60 && vk <= 0x69) return fmt::format("keypad {}", vk - 0x60);
  // 0x74 - 0x70 + 1 = 5, hence "F5".
  if (vk >= 0x70 && vk <= 0x87) return fmt::format("F{}", vk - 0x70 + 1);
  // The extended bit counts in this first pass, or 0x10D would come out as "Enter" instead of
  // "keypad Enter".
  for (const named& n : names) {
    if (n.arg == (arg & 0x1FF)) return n.name;
  }
  // Then without it: 0x125 has no entry of its own and falls back to 0x25, "left arrow".
  for (const named& n : names) {
    if (n.arg == vk) return n.name;
  }
  // The width of 4 includes the 0x, so 7 prints as 0x07.
  return fmt::format("key code {:#04x}", arg);
}

}  // namespace vl::input

// The table in use and the text helpers of the table's callers.
#include "win32/win32.h"

#include <fmt/core.h>

#include "base/format.h"

namespace vl::win32 {

namespace {
// Null stands for the platform's table. The pointer is borrowed, so an installed table has to
// outlive its use.
std::atomic<Procs*> installed{nullptr};
}  // namespace

Procs& Api() {
  Procs* t = installed.load(std::memory_order_acquire);
  return t ? *t : platformProcs();
}

void Use(Procs* t) { installed.store(t, std::memory_order_release); }

std::string Procs::ErrorText() const {
  // Each table call on this thread sets or clears missingProc, so the text has to be fetched
  // before the next one.
  if (missingProc) return fmt::format("the procedure {} is not available", missingProc);
  return LastError ? LastError() : std::string("unknown error");
}

std::string FromUTF16(const char16_t* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && s[i] != 0; i++) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A high surrogate in the last of the n units also lands here, since its partner is never
      // read.
      cp = 0xFFFD;
    }
    AppendUTF8(out, cp);
  }
  return out;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      // Stepping over one byte keeps the loop advancing when nothing decodes.
      n = 1;
    }
    i += n;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace vl::win32

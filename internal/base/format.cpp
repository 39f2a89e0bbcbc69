/*
 * Converts between raw text and readable forms: UTF-8 to code points and back, strings to escaped
 * strings, and integers and durations to and from text. Quote and EscapeControls share one loop
 * shape, in which DecodeUTF8 steps through the input and a result of 0 marks a byte to be shown in
 * hex. The parsers return errors instead of wrapped or truncated numbers, and ParseDuration quotes
 * its input in its messages so that odd bytes stay visible.
 */
#include "base/format.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace vl {

// Returns the length of the sequence at i, or 0 if it is malformed, in which case cp must not be
// used. The caller must ensure i < s.size(), because the first byte is read unchecked. For E2 82
// AC the lead byte gives 2, the next makes 0x82 and the last 0x20AC, with length 3.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t n;
  char32_t min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; leads above F4
  // would pass U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, min = 0x80, cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, min = 0x800, cp = c0 & 0x0F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, min = 0x10000, cp = c0 & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are not
  // valid in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Does not check its argument, so surrogates and values above U+10FFFF must be kept out by the
// caller. U+00B5 becomes C2 B5.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Printable: graphic characters and the ASCII space. Without the full Unicode
// tables this rules out the classes that matter for safe display: controls,
// separators other than the space, format characters, private use and
// non-characters.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x180E: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero widths, marks
  if (r >= 0x202A && r <= 0x202E) return false;  // bidi embeddings
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators, bidi isolates
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;  // interlinear annotations
  // The mask drops the lowest bit and the plane number, so U+1FFFE and U+1FFFF match as well as
  // U+FFFE and U+FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters U+xxFFFE/F
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return true;
}

const char hexDigits[] = "0123456789abcdef";

// Highest digit first, padded with zeros; bits above the requested digits are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += hexDigits[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeUTF8(s, i, r);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Advancing a single byte lets decoding resume at the next one, so a stray byte does not
      // swallow valid text after it.
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// All of these code points lie below 0x10000, which is why EscapeControls can manage with four hex
// digits. Extending the set beyond that needs a longer escape there.
bool mustEscape(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) ||
         // line and paragraph separators, and the marks that reorder text
         c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f || c == 0x061c;
}

}  // namespace

// Lighter than Quote: no surrounding quotes, quote marks left alone, and a newline shown as \x0a.
std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = DecodeUTF8(s, i, c);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    // Doubling the backslash keeps a literal "\x0a" in the input distinguishable from an escaped
    // newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (mustEscape(c)) {
      out += c < 0x80 ? "\\x" : "\\u";
      appendHex(out, c, c < 0x80 ? 2 : 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Writes v with prec decimal places, trailing zeros and a bare point dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  // With v = 1500 and prec = 3, pow is 1000, the whole part 1 and the rest 500, giving "1.5".
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(prec, '0');
  // Filling from the right over zeros keeps the leading ones, so 1005 at three places gives
  // "1.005".
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so the most negative value prints too.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFrac(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    appendFrac(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000, sub = u % 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours appear, minutes do too, even when zero: 3600 seconds prints as "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    appendFrac(out, s * 1000000000 + sub, 9);
    out += "s";
  }
  return out;
}

const Error ErrSyntax = Error::Sentinel("invalid syntax");
const Error ErrRange = Error::Sentinel("value out of range");

Result<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus sign itself but no plus. Past the one optional sign
  // only digits may follow, so "+-5", "-+5" and "--5" stay errors.
  const size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // The size test comes first, so an empty text or a lone sign is refused before s[sign] is read.
  if (s.size() == sign || s[sign] < '0' || s[sign] > '9') return ErrSyntax;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return ErrRange;
  // Leftover characters, as in "1.5", make the whole text invalid.
  if (ec != std::errc() || end != s.data() + s.size()) return ErrSyntax;
  return v;
}

// Sums number and unit pairs such as "1h30m". For "-1.5h", whole is 1, frac 5 and scale 10; the
// hour's 3.6e12 ns plus half of it gives 5.4e12, negated at the end.
Result<Duration> ParseDuration(std::string_view in) {
  auto bad = [&] { return Error("time: invalid duration " + Quote(in)); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  // Accumulate in nanoseconds as unsigned with an explicit overflow check.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0, frac = 0, scale = 1;
    bool digits = false, overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      digits = true;
      // At or below this bound, ten times whole plus a digit up to 9 still fits. The flag stays
      // set, so a later wrapped value cannot hide the overflow.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + (s[i] - '0');
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digits = true;
        if (scale < 1000000000000000000ULL) {  // extra digits below 1e-18 change nothing
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" pass, ".s" does
    // not.
    if (!digits || overflow) return bad();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60ULL * 1000000000;
    else if (unit == "h") mult = 3600ULL * 1000000000;
    else if (unit.empty()) return Error("time: missing unit in duration " + Quote(in));
    else return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(in));
    // Dividing the limit tests the product before it is formed, so the multiplication below cannot
    // wrap.
    if (whole > limit / mult) return bad();
    uint64_t v = whole * mult;
    // frac/scale of a unit, rounded down, in nanoseconds.
    long double part = static_cast<long double>(frac) * mult / scale;
    v += static_cast<uint64_t>(part);
    // The test of v must come first, since limit - v would wrap if v were larger.
    if (v > limit || total > limit - v) return bad();
    total += v;
    s.remove_prefix(u);
  }
  // Negating while unsigned lets a total of 2^63 become the most negative value, which has no
  // positive counterpart.
  int64_t out = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration(out);
}

}  // namespace vl

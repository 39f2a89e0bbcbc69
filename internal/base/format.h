// Text helpers shared by the programs: quoting as a quoted string literal, text
// from the network made safe to show, and durations printed and parsed with units
// (5m0s, 1.5s, 300ms).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vl {

// s in double quotes with \a \b \f \n \r \t \v \\ \" escaped; printable Unicode kept;
// other code points as \xHH (below U+0020 and U+007F), \uHHHH or \UHHHHHHHH; each
// byte that is not part of valid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// s with control characters, the marks that reorder text, line and paragraph
// separators and bytes that are not UTF-8 escaped (\xHH, \uHHHH; a backslash as
// \\), so that text a peer chose, shown in a report line or a window title,
// cannot forge lines or drive a terminal. Everything else is kept as it is.
std::string EscapeControls(std::string_view s);

// 0s, 300ms, 1.5s, 5m0s, 1h0m0s, 1.5µs, -2s.
std::string FormatDuration(Duration d);

// Decimal numbers with units, several may be joined: 30s, 1.5h, 1m30s, 300ms, -2s.
// Units: ns, us, µs, ms, s, m, h. A bare "0" is zero.
Result<Duration> ParseDuration(std::string_view s);

extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// A decimal integer: at most one sign ("+" or "-"), then digits and nothing else. A
// leading zero is not octal. Fails with ErrSyntax or ErrRange.
Result<int64_t> ParseInt(std::string_view s);

// Appends the UTF-8 form of code point cp.
void AppendUTF8(std::string& out, char32_t cp);
// Decodes one code point at s[i]; returns its length, or 0 when the bytes there
// are not valid UTF-8 (an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& cp);

}  // namespace vl

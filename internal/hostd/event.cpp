/*
 * Turns an Event into one line of JSON, built by hand in a single string. EncodeEvent picks the
 * members to write and their order, objectWriter places braces, commas and colons, and
 * AppendJSONString quotes every key and text. Since the quoting escapes control characters, the
 * only raw newline is the one that ends the line, which lets a reader split the stream on
 * newlines.
 */
#include "hostd/event.h"

#include <fmt/format.h>

#include "base/format.h"

namespace vl::hostd {

// Appends s in quotes, copying well-formed UTF-8 as it is and replacing malformed bytes, so any
// input yields valid JSON text.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto u4 = [&](char32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
  };
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and be taken for
    // ASCII.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          // JSON allows these three bare; escaped, the line carries no raw markup characters.
          u4(c);
          break;
        default:
          if (c < 0x20) {
            u4(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for this one byte; the next starts afresh
      // Moving on by one byte keeps what follows a bad byte: 0xFF and then "a" become U+FFFD and
      // "a".
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // The line and paragraph separators are legal in JSON, but older JavaScript takes them for
      // line ends inside a string literal.
      u4(cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

namespace {

// Writes the members of one object, putting the separators in.
class objectWriter {
 public:
  explicit objectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void end() { out_ += '}'; }

  void text(std::string_view key, std::string_view v) {
    // The parameter hides the method of the same name, hence this->.
    this->key(key);
    AppendJSONString(out_, v);
  }
  void integer(std::string_view key, int64_t v) {
    this->key(key);
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void unsignedInt(std::string_view key, uint64_t v) {
    this->key(key);
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  void boolean(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
  }
  void texts(std::string_view key, const std::vector<std::string>& v) {
    this->key(key);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_ += ',';
      AppendJSONString(out_, v[i]);
    }
    out_ += ']';
  }

 private:
  void key(std::string_view k) {
    // The comma goes before each member but the first, so skipped members leave no stray one.
    if (!first_) out_ += ',';
    first_ = false;
    AppendJSONString(out_, k);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Plain members are left out when zero or empty, so a reader must take absence as that value.
// Optional ones are written whenever set, so an expiresIn of 0 or a requireAuth of false still
// appears.
std::string EncodeEvent(const Event& ev) {
  std::string out;
  out.reserve(256);
  objectWriter w(out);
  if (ev.Schema != 0) w.integer("schema", ev.Schema);
  w.text("event", ev.Event);
  if (!ev.ID.empty()) w.text("id", ev.ID);
  if (!ev.Version.empty()) w.text("version", ev.Version);
  if (ev.PID != 0) w.integer("pid", ev.PID);
  if (!ev.Listen.empty()) w.text("listen", ev.Listen);
  if (!ev.Display.empty()) w.text("display", ev.Display);
  if (ev.Width != 0) w.integer("width", ev.Width);
  if (ev.Height != 0) w.integer("height", ev.Height);
  if (ev.DPI != 0) w.integer("dpi", ev.DPI);
  if (!ev.Identity.empty()) w.text("identity", ev.Identity);
  if (!ev.Name.empty()) w.text("name", ev.Name);
  if (ev.Protocol) w.integer("protocol", *ev.Protocol);
  if (!ev.Code.empty()) w.text("code", ev.Code);
  if (ev.ExpiresIn) w.integer("expiresIn", *ev.ExpiresIn);
  if (!ev.Addr.empty()) w.text("addr", ev.Addr);
  if (!ev.Reason.empty()) w.text("reason", ev.Reason);
  if (!ev.ErrorCode.empty()) w.text("errorCode", ev.ErrorCode);
  if (!ev.Message.empty()) w.text("message", ev.Message);
  if (ev.FPS != 0) w.integer("fps", ev.FPS);
  // An empty list is left out too, not written as [].
  if (!ev.Trusted.empty()) w.texts("trusted", ev.Trusted);
  if (ev.Paired) w.integer("paired", *ev.Paired);
  if (ev.RequireAuth) w.boolean("requireAuth", *ev.RequireAuth);
  // Appears only as true; its absence means false.
  if (ev.TestMode) w.boolean("testMode", true);
  if (!ev.Source.empty()) w.text("source", ev.Source);
  if (!ev.InputMode.empty()) w.text("inputMode", ev.InputMode);
  if (!ev.Clipboard.empty()) w.text("clipboard", ev.Clipboard);
  if (ev.Frames) w.unsignedInt("frames", *ev.Frames);
  if (ev.Inputs) w.unsignedInt("inputs", *ev.Inputs);
  if (ev.Uptime) w.integer("uptime", *ev.Uptime);
  if (ev.Dropped) w.integer("dropped", *ev.Dropped);
  w.end();
  out += '\n';
  return out;
}

}  // namespace vl::hostd

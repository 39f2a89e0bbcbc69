// The events the host reports to its controller, and their JSON line form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::hostd {

// One event. Members are written in this order; a plain member is left out when
// it holds its zero value (0, empty text, empty list, false), an optional one
// whenever its producer set it, also to 0 or false.
struct Event {
  int64_t Schema = 0;
  std::string Event;
  std::string ID;
  std::string Version;
  int64_t PID = 0;
  std::string Listen;
  std::string Display;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t DPI = 0;
  std::string Identity;
  std::string Name;
  std::optional<int64_t> Protocol;
  std::string Code;
  std::optional<int64_t> ExpiresIn;  // seconds
  std::string Addr;
  std::string Reason;
  std::string ErrorCode;
  std::string Message;
  int64_t FPS = 0;
  std::vector<std::string> Trusted;
  std::optional<int64_t> Paired;
  std::optional<bool> RequireAuth;
  bool TestMode = false;
  std::string Source;
  std::string InputMode;
  std::string Clipboard;  // the ways the clipboard crosses
  std::optional<uint64_t> Frames;
  std::optional<uint64_t> Inputs;
  std::optional<int64_t> Uptime;  // whole seconds
  std::optional<int64_t> Dropped;

  friend bool operator==(const struct Event&, const struct Event&) = default;
};

// The event as one compact JSON object followed by a line feed.
std::string EncodeEvent(const Event& ev);

// Appends s as a JSON string in double quotes. Besides what JSON requires, "<",
// ">" and "&" are written as \u003c, \u003e and \u0026 and U+2028 and U+2029 as
// \u2028 and \u2029, so a line is safe to embed in HTML or JavaScript; each byte
// that is not part of valid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vl::hostd

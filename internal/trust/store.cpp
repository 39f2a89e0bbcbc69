#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fsutil/fsutil.h"
#include "fsutil/writehooks.h"
#include "trust/internal.h"
#include "trust/trust.h"

namespace vl::trust {

const Error ErrBadStoreFile = Error::Sentinel("trust: damaged store file");

namespace {

using Map = std::map<std::string, std::string, std::less<>>;

// Reads the file form straight into the map: exactly one JSON object whose members
// are all strings (later duplicates win), or the literal null for an empty map.
// Nesting is refused at once, so no input can make the reader go deep.
class MapReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MapReader(Map& m) : m_(m) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool string(string_t& val) override {
    if (depth_ == 0) return wrongType("a string");
    m_[key_] = val;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ != 0) return wrongType("an object");
    depth_++;
    return true;
  }
  bool key(string_t& val) override {
    key_ = val;
    return true;
  }
  bool end_object() override {
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override { return wrongType("an array"); }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string_view what = ex.what();
    if (size_t tag = what.find("] "); what.starts_with("[") && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    problem_ = std::string(what);
    return false;
  }

  const std::string& problem() const { return problem_; }

 private:
  bool scalar(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) == "null") return true;
    return wrongType(kind);
  }
  bool wrongType(const char* kind) {
    problem_ = depth_ == 0 ? fmt::format("want an object of strings, found {}", kind)
                           : fmt::format("member {} is {}, want a string", Quote(key_), kind);
    return false;
  }

  Map& m_;
  int depth_ = 0;
  std::string key_;
  std::string problem_;
};

}  // namespace

Store::Store(std::string path) : path_(std::move(path)) {}

std::optional<std::string> Store::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

Error Store::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  m_[key] = value;
  return saveLocked();
}

Error Store::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  m_.erase(it);
  return saveLocked();
}

Store::Cleared Store::Clear() {
  std::lock_guard lock(mu_);
  size_t n = m_.size();
  if (n == 0) return {};
  m_.clear();
  return {n, saveLocked()};
}

std::vector<std::string> Store::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(m_.size());
  for (const auto& [k, v] : m_) keys.push_back(k);
  return keys;  // the map is already in ascending byte order
}

std::string Store::Encode(const Map& m) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  // The store does not check its text; bytes that are not UTF-8 are written as
  // U+FFFD rather than making the save fail.
  return obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error Store::saveLocked() {
  std::string data;
  try {
    data = Encode(m_);
  } catch (const std::exception& ex) {
    return Errorf("trust: encode {}: {}", path_, ex.what());
  }
  if (hooks_) return fsutil::WriteFileAtomicWith(path_, data, 0600, *hooks_);
  return fsutil::WriteFileAtomic(path_, data, 0600);
}

namespace detail {

Result<std::shared_ptr<Store>> storeFromBytes(const std::string& path, std::string_view data) {
  auto store = std::make_shared<Store>(path);
  // The JSON reader skips a byte-order mark, but the file form never has one: a
  // file that starts with it was not written by this store.
  if (data.starts_with("\xEF\xBB\xBF")) {
    return Error::Wrapped(fmt::format("trust: {}: starts with a byte-order mark", path), ErrBadStoreFile);
  }
  MapReader reader(StoreSeams::entries(*store));
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(data, &reader);
  } catch (const std::exception& ex) {
    return Errorf("trust: read {}: {}", path, ex.what());
  }
  if (!ok) {
    return Error::Wrapped(fmt::format("trust: {}: {}", path, reader.problem()), ErrBadStoreFile);
  }
  return store;
}

}  // namespace detail

Result<std::shared_ptr<Store>> OpenStore(const std::string& path) {
  // A save cut short by a crash leaves its temporary file; the file itself is still
  // whole (old or new), so the leftovers are only clutter, removed on the next
  // load. Failing to remove one does not keep the devices from loading.
  (void)fsutil::RemoveStaleTemps(path);
  Result<std::string> data = fsutil::ReadFile(path);
  if (!data) {
    if (Is(data.error(), fsutil::ErrNotExist)) return std::make_shared<Store>(path);
    return data.error();
  }
  return detail::storeFromBytes(path, *data);
}

Result<RecoveredStore> OpenStoreRecovering(const std::string& path) {
  Result<std::shared_ptr<Store>> opened = OpenStore(path);
  if (opened) return RecoveredStore{std::move(*opened), ""};
  if (!Is(opened.error(), ErrBadStoreFile)) return opened.error();
  fsutil::Quarantined q = fsutil::Quarantine(path);
  if (q.err) return q.err;
  return RecoveredStore{std::make_shared<Store>(path), q.path};
}

}  // namespace vl::trust

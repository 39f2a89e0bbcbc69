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
  (void)loadLocked();
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  (void)loadLocked();
  return m_.size();
}

Error Store::change(const std::function<bool(Map&)>& apply) {
  std::lock_guard lock(mu_);
  Result<fsutil::DirLock> held = fsutil::LockDir(fsutil::Dir(path_));
  // Another process may have written since this one last looked.
  const bool damaged = held && Is(loadLocked(), ErrBadStoreFile);
  if (!apply(m_)) return {};
  // A file that was damaged meanwhile is set aside, as at opening, rather than
  // written over; what memory holds is the base of the change then.
  if (damaged) {
    if (fsutil::Quarantined q = fsutil::Quarantine(path_); q.err) {
      dirty_ = true;
      return Wrap(q.err, fmt::format("trust: save {}", path_));
    }
  }
  // Without the lock the file cannot be changed safely; memory keeps the change
  // for the next save, as after any failed save.
  Error err = held ? saveLocked() : Wrap(held.error(), fmt::format("trust: save {}", path_));
  dirty_ = static_cast<bool>(err);
  return err;
}

Error Store::Set(const std::string& key, const std::string& value) {
  return change([&](Map& m) {
    m[key] = value;
    return true;
  });
}

Result<std::string> Store::Add(const std::string& key, const std::string& value) {
  std::string stands = value;
  Error err = change([&](Map& m) {
    auto [it, added] = m.try_emplace(key, value);
    stands = it->second;
    return added;
  });
  if (err) return err;
  return stands;
}

Error Store::Delete(std::string_view key) {
  return change([&](Map& m) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    m.erase(it);
    return true;
  });
}

Store::Cleared Store::Clear() {
  size_t n = 0;
  Error err = change([&](Map& m) {
    n = m.size();
    m.clear();
    return n != 0;
  });
  return {n, err};
}

std::vector<std::string> Store::Keys() const {
  std::lock_guard lock(mu_);
  (void)loadLocked();
  std::vector<std::string> keys;
  keys.reserve(m_.size());
  for (const auto& [k, v] : m_) keys.push_back(k);
  return keys;  // the map is already in ascending byte order
}

Error Store::loadLocked() const {
  if (dirty_) return {};
  Result<std::string> data = fsutil::ReadFile(path_);
  if (!data) {
    if (Is(data.error(), fsutil::ErrNotExist)) {
      m_.clear();
      return {};
    }
    return data.error();
  }
  Map fresh;
  if (Error err = detail::decodeStore(path_, *data, fresh)) return err;
  m_ = std::move(fresh);
  return {};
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

Error decodeStore(const std::string& path, std::string_view data, Store::Map& into) {
  // The JSON reader skips a byte-order mark, but the file form never has one: a
  // file that starts with it was not written by this store.
  if (data.starts_with("\xEF\xBB\xBF")) {
    return Error::Wrapped(fmt::format("trust: {}: starts with a byte-order mark", path), ErrBadStoreFile);
  }
  MapReader reader(into);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(data, &reader);
  } catch (const std::exception& ex) {
    return Errorf("trust: read {}: {}", path, ex.what());
  }
  if (!ok) {
    return Error::Wrapped(fmt::format("trust: {}: {}", path, reader.problem()), ErrBadStoreFile);
  }
  return {};
}

Result<std::shared_ptr<Store>> storeFromBytes(const std::string& path, std::string_view data) {
  auto store = std::make_shared<Store>(path);
  if (Error err = decodeStore(path, data, StoreSeams::entries(*store))) return err;
  return store;
}

}  // namespace detail

Result<std::shared_ptr<Store>> OpenStore(const std::string& path) {
  // A save cut short by a crash leaves its temporary file; the file itself is still
  // whole (old or new), so the leftovers are only clutter, removed on the next
  // load. Another process's save in progress has one too, so the sweep waits for
  // the directory's lock. Failing to remove one, or to lock, does not keep the
  // devices from loading.
  {
    Result<fsutil::DirLock> held = fsutil::LockDir(fsutil::Dir(path));
    if (held) (void)fsutil::RemoveStaleTemps(path);
  }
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

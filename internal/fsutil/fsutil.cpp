/*
 * Replaces files whole, locks directories and moves damaged files aside, on top of the os layer. A
 * write goes to a temporary file beside its target and becomes visible only through the final
 * rename. If the process dies before that, the leftover is found again by its name alone, so the
 * code that makes temporary names and the code that matches them must change together. The same
 * holds for the stamped names of quarantined copies and their listing.
 */
#include "fsutil/fsutil.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/sys.h"
#include "fsutil/writehooks.h"

namespace vl::fsutil {
namespace {

// Counts the first try too, so at most four waits happen, 150 ms in all.
constexpr int renameAttempts = 5;
constexpr std::chrono::milliseconds renameBackoff{15};
constexpr int tempNameTries = 10000;

constexpr std::string_view tempInfix = ".tmp-";

// The number is plain decimal digits, which isTempOf depends on. It need not be unique: exclusive
// creation detects a clash and the caller draws again. One generator per thread needs no lock.
std::string tempName(const std::string& dir, const std::string& base) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return Join(dir, base + std::string(tempInfix) + std::to_string(rng()));
}

// Strict, because RemoveStaleTemps deletes whatever matches. For base "a.json", "a.json.tmp-42"
// matches, but "a.json.tmp-" and "a.json.tmp-4x" do not.
bool isTempOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(tempInfix)) return false;
  name.remove_prefix(tempInfix.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error injected(const WriteHooks& hooks, WriteHooks::Step step) {
  return hooks.fail ? hooks.fail(step) : Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return WriteFileAtomicWith(path, data, mode, WriteHooks{});
}

Error WriteFileAtomicWith(const std::string& path, std::string_view data, uint32_t mode,
                          const WriteHooks& hooks) {
  const std::string dir = Dir(path);
  if (Error err = MkdirAll(dir, 0700)) return err;

  const std::string base = Base(path);
  std::string tmp;
  os::File f;
  for (int i = 0;; i++) {
    tmp = tempName(dir, base);
    Error refused = injected(hooks, WriteHooks::Step::Create);
    // A refusal from the hook takes the place of the creation, so no file is made, and it goes
    // through the same check below as a real error.
    Result<os::File> created = refused ? Result<os::File>(refused) : os::CreateExclusive(tmp);
    if (created) {
      f = *created;
      break;
    }
    // Only a name clash is worth another name. No file has been created yet, so there is nothing
    // to clean up.
    if (!Is(created.error(), os::ErrExist) || i + 1 >= tempNameTries) return created.error();
  }

  // From here every way out with an error closes (if still open) and removes tmp.
  auto abandon = [&](Error err) {
    if (f.open()) (void)os::Close(f, tmp);
    (void)os::Remove(tmp);
    // The caller gets the error that stopped the write, not one from the cleanup.
    return err;
  };

  Error err = injected(hooks, WriteHooks::Step::Write);
  if (!err) err = os::WriteAll(f, tmp, data);
  if (err) return abandon(err);
  (void)os::Chmod(f, tmp, mode);  // the data matters more than the bits
  err = injected(hooks, WriteHooks::Step::Sync);
  // Must come before the rename, or a crash could leave path naming a file whose data never
  // reached the disk.
  if (!err) err = os::Sync(f, tmp);
  if (err) return abandon(err);
  err = injected(hooks, WriteHooks::Step::Close);
  if (!err) err = os::Close(f, tmp);
  if (err) return abandon(err);

  // Another program (a virus scanner, a backup tool) may hold the target open for a
  // moment; on Windows that makes the replacing move fail, so try a few times.
  for (int attempt = 1;; attempt++) {
    err = hooks.rename ? hooks.rename(tmp, path) : os::Rename(tmp, path);
    if (!err) break;
    if (attempt >= renameAttempts) return abandon(err);
    // Grows with each failure: 15 ms after the first, 60 ms after the fourth; the fifth gives up
    // above without waiting.
    auto wait = renameBackoff * attempt;
    if (hooks.sleep) {
      hooks.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  // The rename is in the directory; without this a crash could bring back the old
  // name. It has already happened, so a failure here cannot undo it and is ignored.
  os::SyncDir(dir);
  return {};
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  // Moving a lock onto itself must not release it.
  if (this != &o) {
    os::Unlock(f_);
    f_ = o.f_;
    // Emptied so that the destructor of o does not release the lock now held here.
    o.f_ = {};
  }
  return *this;
}

DirLock::~DirLock() { os::Unlock(f_); }

Result<DirLock> LockDir(const std::string& dir) {
  if (Error err = MkdirAll(dir, 0700)) return err;
  Result<os::File> f = os::LockFile(Join(dir, std::string(LockFileName)));
  if (!f) return f.error();
  DirLock l;
  l.f_ = *f;
  return l;
}

Swept RemoveStaleTemps(const std::string& path) {
  const std::string dir = Dir(path);
  const std::string base = Base(path);
  Result<std::vector<std::string>> names = os::ListDir(dir);
  if (!names) {
    if (Is(names.error(), ErrNotExist)) return {};
    return {0, names.error()};
  }
  Swept s;
  for (const std::string& n : *names) {
    if (!isTempOf(n, base)) continue;
    if (Error err = os::Remove(Join(dir, n))) {
      // Keeps the first error and goes on, so one stubborn file does not stop the others from
      // being removed.
      if (!s.err) s.err = err;
    } else {
      s.removed++;
    }
  }
  return s;
}

Quarantined Quarantine(const std::string& path) {
  return QuarantineAt(path, std::chrono::system_clock::now());
}

Quarantined QuarantineAt(const std::string& path, std::chrono::system_clock::time_point now) {
  const sys::LocalTime t = sys::Local(now);
  // Zero-padded fields keep the stamp at 15 characters, as QuarantinedCopies expects: 5 March
  // 2024, 07:08:09 gives "20240305-070809".
  const std::string first = fmt::format("{}.corrupt-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path,
                                        t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string target = first;
  for (int i = 1;; i++) {
    // A rename can replace an existing file, so without this check a second quarantine within the
    // same second could destroy the first copy.
    Result<bool> taken = os::Lexists(target);
    if (!taken) return {"", taken.error()};
    if (!*taken) break;
    target = fmt::format("{}-{}", first, i);
  }
  Error err = os::Rename(path, target);
  return {target, err};
}

Result<std::vector<std::string>> QuarantinedCopies(const std::string& path) {
  const std::string dir = Dir(path);
  const std::string prefix = Base(path) + ".corrupt-";
  Result<std::vector<std::string>> names = os::ListDir(dir);
  if (!names) {
    if (Is(names.error(), ErrNotExist)) return std::vector<std::string>();
    return names.error();
  }
  std::vector<std::string> out;
  for (const std::string& n : *names) {
    // "yyyymmdd-hhmmss" and perhaps "-N" after it: what QuarantineAt names.
    if (n.size() < prefix.size() + 15 || !n.starts_with(prefix)) continue;
    const std::string_view stamp = std::string_view(n).substr(prefix.size());
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The size check above guarantees these 15 characters: digits at 0 to 7, a dash at 8, digits
    // at 9 to 14.
    const bool digits = std::all_of(stamp.begin(), stamp.begin() + 8, isDigit) && stamp[8] == '-' &&
                        std::all_of(stamp.begin() + 9, stamp.begin() + 15, isDigit);
    if (digits) out.push_back(Join(dir, n));
  }
  // All entries share directory and prefix, and the stamp runs from year to second at fixed width,
  // so text order follows the stamps.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vl::fsutil

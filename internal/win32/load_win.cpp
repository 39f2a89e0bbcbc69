// Windows: each procedure is found by name in its system library on first use.
// The table's declarations come first: <windows.h> defines some of its names as
// macros.
#include "win32/win32.h"

#include <windows.h>

namespace vl::win32 {

void* LoadProc(const char* dll, const char* name) {
  HMODULE m = ::GetModuleHandleA(dll);
  if (!m) m = ::LoadLibraryExA(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!m) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(m, name));
}

namespace {

std::string lastError() {
  const DWORD code = ::GetLastError();
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = FromUTF16(reinterpret_cast<const char16_t*>(buf), n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buf) ::LocalFree(buf);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace

Procs& platformProcs() {
  static Procs* t = [] {
    auto* p = new Procs;
    p->LastError = lastError;
    return p;
  }();
  return *t;
}

}  // namespace vl::win32

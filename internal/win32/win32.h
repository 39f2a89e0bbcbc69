// The Windows procedures that desktop capture, input injection and the clipboard call, as one table
// of function pointers with the Windows signatures and the few Windows types they
// need. The types are declared here, so the table compiles on every system. On
// Windows the table is filled from the system's libraries, each procedure found by
// name on first use; elsewhere a simulated desktop (sim.h) fills it, and tests drive
// that desktop on every system.
//
// Only the 64-bit Windows ABI is meant: there, a procedure's calling convention is
// the platform's one, and the records below have the sizes the static_asserts name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl::win32 {

using BOOL = int32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using SHORT = int16_t;
using LONG = int32_t;
using HRESULT = int32_t;
using LPARAM = intptr_t;
using ULONG_PTR = uintptr_t;
using WCHAR = char16_t;
using HANDLE = void*;
using HWND = HANDLE;
using HDC = HANDLE;
using HMONITOR = HANDLE;
using HGDIOBJ = HANDLE;
using HBITMAP = HANDLE;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HBRUSH = HANDLE;
using HKL = HANDLE;
using HGLOBAL = HANDLE;
using SIZE_T = size_t;

struct RECT {
  LONG left, top, right, bottom;
};
struct POINT {
  LONG x, y;
};

struct MONITORINFOEXW {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
  WCHAR szDevice[32];
};
static_assert(sizeof(MONITORINFOEXW) == 104);
inline constexpr DWORD MONITORINFOF_PRIMARY = 1;

struct CURSORINFO {
  DWORD cbSize;
  DWORD flags;
  HCURSOR hCursor;
  POINT ptScreenPos;
};
inline constexpr DWORD CURSOR_SHOWING = 1;

struct ICONINFO {
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  DWORD bmiColors[1];
};
inline constexpr DWORD BI_RGB = 0;
inline constexpr UINT DIB_RGB_COLORS = 0;

struct MOUSEINPUT {
  LONG dx;
  LONG dy;
  DWORD mouseData;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
struct KEYBDINPUT {
  WORD wVk;
  WORD wScan;
  DWORD dwFlags;
  DWORD time;
  ULONG_PTR dwExtraInfo;
};
struct INPUT {
  DWORD type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
  };
};
static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit Windows");
static_assert(sizeof(INPUT) == 40);
static_assert(offsetof(INPUT, mi) == 8 && offsetof(MOUSEINPUT, dwFlags) == 12 &&
              offsetof(MOUSEINPUT, dwExtraInfo) == 24);
static_assert(offsetof(KEYBDINPUT, wScan) == 2 && offsetof(KEYBDINPUT, dwExtraInfo) == 16);
inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;

using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT*, LPARAM);

// The clipboard's Unicode text, in memory that GlobalAlloc hands out movable.
inline constexpr UINT CF_UNICODETEXT = 13;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;

// The procedure that failed for want of an entry, per thread; see Procs::ErrorText.
inline thread_local const char* missingProc = nullptr;

// Finds a procedure in a system library by name; nullptr where there is none (always
// so off Windows). Platform files implement it.
void* LoadProc(const char* dll, const char* name);

// One entry of the table: a procedure with signature R(A...), found by name on first
// use unless a simulated desktop set it. Calling an entry that has no procedure
// fails as the procedures themselves fail, with a zero result, and ErrorText then
// names the missing procedure; optional entries are tested with their bool first.
template <typename F>
class Proc;
template <typename R, typename... A>
class Proc<R(A...)> {
 public:
  using Fn = R (*)(A...);
  constexpr Proc(const char* dll, const char* name) : dll_(dll), name_(name) {}
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  Fn get() const {
    if (!resolved_.load(std::memory_order_acquire)) {
      fn_.store(reinterpret_cast<Fn>(LoadProc(dll_, name_)), std::memory_order_relaxed);
      resolved_.store(true, std::memory_order_release);
    }
    return fn_.load(std::memory_order_relaxed);
  }
  explicit operator bool() const { return get() != nullptr; }
  R operator()(A... a) const {
    Fn f = get();
    if (!f) {
      missingProc = name_;
      return R{};
    }
    missingProc = nullptr;
    return f(a...);
  }
  // Fills the entry with f (nullptr: the procedure is missing), for a simulation.
  void set(Fn f) {
    fn_.store(f, std::memory_order_relaxed);
    resolved_.store(true, std::memory_order_release);
  }
  const char* name() const { return name_; }

 private:
  const char* dll_;
  const char* name_;
  mutable std::atomic<Fn> fn_{nullptr};
  mutable std::atomic<bool> resolved_{false};
};

struct Procs {
  // user32.dll
  Proc<HDC(HWND)> GetDC{"user32.dll", "GetDC"};
  Proc<int(HWND, HDC)> ReleaseDC{"user32.dll", "ReleaseDC"};
  Proc<BOOL(HDC, const RECT*, MONITORENUMPROC, LPARAM)> EnumDisplayMonitors{"user32.dll",
                                                                           "EnumDisplayMonitors"};
  Proc<BOOL(HMONITOR, MONITORINFOEXW*)> GetMonitorInfoW{"user32.dll", "GetMonitorInfoW"};
  Proc<int(int)> GetSystemMetrics{"user32.dll", "GetSystemMetrics"};
  Proc<BOOL(HDC, int, int, HICON, int, int, UINT, HBRUSH, UINT)> DrawIconEx{"user32.dll",
                                                                           "DrawIconEx"};
  Proc<BOOL(CURSORINFO*)> GetCursorInfo{"user32.dll", "GetCursorInfo"};
  Proc<BOOL(HICON, ICONINFO*)> GetIconInfo{"user32.dll", "GetIconInfo"};
  Proc<BOOL(HANDLE)> SetProcessDpiAwarenessContext{"user32.dll",
                                                   "SetProcessDpiAwarenessContext"};  // optional
  Proc<BOOL()> SetProcessDPIAware{"user32.dll", "SetProcessDPIAware"};
  Proc<UINT(UINT, INPUT*, int)> SendInput{"user32.dll", "SendInput"};
  // user32.dll, keyboard layouts: the layout of the window that has the focus (each
  // thread has its own, and people switch it at any time) and its keys.
  Proc<HWND()> GetForegroundWindow{"user32.dll", "GetForegroundWindow"};
  Proc<DWORD(HWND, DWORD*)> GetWindowThreadProcessId{"user32.dll", "GetWindowThreadProcessId"};
  Proc<HKL(DWORD)> GetKeyboardLayout{"user32.dll", "GetKeyboardLayout"};
  Proc<SHORT(WCHAR, HKL)> VkKeyScanExW{"user32.dll", "VkKeyScanExW"};
  Proc<UINT(UINT, UINT, HKL)> MapVirtualKeyExW{"user32.dll", "MapVirtualKeyExW"};
  // user32.dll: the clipboard
  Proc<BOOL(HWND)> OpenClipboard{"user32.dll", "OpenClipboard"};
  Proc<BOOL()> CloseClipboard{"user32.dll", "CloseClipboard"};
  Proc<BOOL()> EmptyClipboard{"user32.dll", "EmptyClipboard"};
  Proc<HANDLE(UINT)> GetClipboardData{"user32.dll", "GetClipboardData"};
  Proc<HANDLE(UINT, HANDLE)> SetClipboardData{"user32.dll", "SetClipboardData"};
  Proc<BOOL(UINT)> IsClipboardFormatAvailable{"user32.dll", "IsClipboardFormatAvailable"};
  Proc<DWORD()> GetClipboardSequenceNumber{"user32.dll", "GetClipboardSequenceNumber"};
  // kernel32.dll: the clipboard's memory
  Proc<HGLOBAL(UINT, SIZE_T)> GlobalAlloc{"kernel32.dll", "GlobalAlloc"};
  Proc<void*(HGLOBAL)> GlobalLock{"kernel32.dll", "GlobalLock"};
  Proc<BOOL(HGLOBAL)> GlobalUnlock{"kernel32.dll", "GlobalUnlock"};
  Proc<HGLOBAL(HGLOBAL)> GlobalFree{"kernel32.dll", "GlobalFree"};
  Proc<SIZE_T(HGLOBAL)> GlobalSize{"kernel32.dll", "GlobalSize"};
  // gdi32.dll
  Proc<HDC(HDC)> CreateCompatibleDC{"gdi32.dll", "CreateCompatibleDC"};
  Proc<HBITMAP(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD)> CreateDIBSection{
      "gdi32.dll", "CreateDIBSection"};
  Proc<HGDIOBJ(HDC, HGDIOBJ)> SelectObject{"gdi32.dll", "SelectObject"};
  Proc<BOOL(HGDIOBJ)> DeleteObject{"gdi32.dll", "DeleteObject"};
  Proc<BOOL(HDC)> DeleteDC{"gdi32.dll", "DeleteDC"};
  Proc<BOOL(HDC, int, int, int, int, HDC, int, int, DWORD)> BitBlt{"gdi32.dll", "BitBlt"};
  // shcore.dll
  Proc<HRESULT(HMONITOR, int, UINT*, UINT*)> GetDpiForMonitor{"shcore.dll",
                                                              "GetDpiForMonitor"};  // optional

  // The text of the system error the calling thread's last failed procedure left.
  std::string (*LastError)() = nullptr;

  // The system error of the failed call just made on this thread: the missing
  // procedure, or LastError's text.
  std::string ErrorText() const;
};

// The table in use: on Windows the system's procedures, elsewhere the simulated
// desktop's, unless a test installed another with Use.
Procs& Api();
// Installs t as the table in use (nullptr: the default again). For tests; not while
// other tasks call into the table.
void Use(Procs* t);

// The default table of this platform.
Procs& platformProcs();

// UTF-16 to UTF-8 up to the first zero unit or n units; unpaired surrogates become
// U+FFFD.
std::string FromUTF16(const char16_t* s, size_t n);
// UTF-8 to UTF-16; each byte that is not part of valid UTF-8 becomes U+FFFD, and a
// code point above U+FFFF a surrogate pair.
std::u16string ToUTF16(std::string_view s);

}  // namespace vl::win32

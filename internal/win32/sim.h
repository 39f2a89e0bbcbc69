// A simulated Windows desktop behind the procedure table: monitors with places,
// sizes, DPIs and a primary one; screen and memory device contexts; DIB sections
// that BitBlt fills from a desktop picture; a pointer with its icon; a recorder of
// SendInput; keyboard layouts that the foreground window's thread switches; and a
// clipboard with the movable memory its data lives in. Off
// Windows it is the table's default; tests install it anywhere with
// Use(&Desktop::Get().procs()).
//
// It keeps the rules of the real system that matter to its callers: a bitmap
// selected into a device context cannot be deleted, every object made has to be
// released, records have the sizes the real procedures check; the clipboard is
// open to one caller at a time and only while open can it be read or written,
// memory given to it is its own (freeing that fails), and every change counts up
// its sequence number.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/win32.h"

namespace vl::win32::sim {

struct Monitor {
  std::string Device;  // \\.\DISPLAY1
  RECT Rect{};         // virtual-screen pixels, right and bottom exclusive
  bool Primary = false;
  UINT DPI = 96;  // 0: GetDpiForMonitor fails for this monitor
};

struct Cursor {
  bool Showing = true;
  int X = 0, Y = 0;  // the pointer's place on the virtual screen
  int HotX = 0, HotY = 0;
  int W = 0, H = 0;
  std::vector<uint32_t> Pixels;  // W*H pixels 0xAARRGGBB; alpha 0 is transparent
};

// What the simulated desktop shows at a virtual-screen pixel, as 0xAARRGGBB (so the
// bytes in memory are B, G, R, A). Pixels outside every monitor are 0.
using Picture = std::function<uint32_t(int x, int y)>;

class Desktop {
 public:
  // The one desktop of the process.
  static Desktop& Get();
  Procs& procs() { return procs_; }

  // No monitors, a black picture, no pointer, every procedure present, no failures
  // planned, nothing recorded, no objects alive.
  void Reset();

  void SetMonitors(std::vector<Monitor> ms);
  void SetPicture(Picture p);
  void SetCursor(Cursor c);
  // Whether the optional procedures (SetProcessDpiAwarenessContext,
  // GetDpiForMonitor) exist.
  void SetOptional(bool present);
  // What SetProcessDpiAwarenessContext returns (1 by default).
  void SetAwarenessResult(BOOL r);
  // After `after` more calls that succeed, the next `times` calls of the named
  // procedure fail.
  void Fail(std::string_view proc, int times = 1, int after = 0);
  // SendInput inserts at most n records per call (negative: all).
  void SetSendInputLimit(int n);
  // Switches the keyboard layout of the foreground window's thread: "us", "de"
  // (QWERTZ), "fr" (AZERTY, digits on the shifted level) or "ru" (no Latin
  // letters); false for any other name. Every other thread keeps the US layout it
  // started with. Reset sets "us".
  bool SetLayout(std::string_view name);
  // The layout handles GetKeyboardLayout gives for those names.
  static HKL LayoutHandle(std::string_view name);

  // One entry per SendInput call: the records it was given.
  std::vector<std::vector<INPUT>> Sent();
  void ClearSent();
  // Device contexts and bitmaps made and not yet released or deleted.
  int LiveObjects();
  // The raster operation of the last BitBlt, and the header of the last DIB section.
  DWORD LastRop();
  BITMAPINFOHEADER LastHeader();
  // The context values SetProcessDpiAwarenessContext was called with, and the
  // number of SetProcessDPIAware calls.
  std::vector<intptr_t> AwarenessCalls();
  int DPIAwareCalls();

  // The clipboard as another program leaves it: emptied, then holding units (a
  // zero unit added) as CF_UNICODETEXT, or only some other format's data.
  void CopyText(const std::u16string& units);
  void CopyOther(UINT format);
  // The clipboard's CF_UNICODETEXT up to its first zero unit; none without one.
  std::optional<std::u16string> ClipboardText();
  DWORD ClipboardSequence();
  bool ClipboardOpen();
  // Movable memory allocated and not yet freed nor given to the clipboard.
  int LiveGlobals();

 private:
  Desktop();
  struct Object;
  struct State;
  static State& state();
  Procs procs_;
  // The procedures, as plain functions over the one desktop.
  static HDC getDC(HWND);
  static int releaseDC(HWND, HDC);
  static BOOL enumDisplayMonitors(HDC, const RECT*, MONITORENUMPROC, LPARAM);
  static BOOL getMonitorInfoW(HMONITOR, MONITORINFOEXW*);
  static int getSystemMetrics(int);
  static BOOL drawIconEx(HDC, int, int, HICON, int, int, UINT, HBRUSH, UINT);
  static BOOL getCursorInfo(CURSORINFO*);
  static BOOL getIconInfo(HICON, ICONINFO*);
  static BOOL setProcessDpiAwarenessContext(HANDLE);
  static BOOL setProcessDPIAware();
  static UINT sendInput(UINT, INPUT*, int);
  static HWND getForegroundWindow();
  static DWORD getWindowThreadProcessId(HWND, DWORD*);
  static HKL getKeyboardLayout(DWORD);
  static SHORT vkKeyScanExW(WCHAR, HKL);
  static UINT mapVirtualKeyExW(UINT, UINT, HKL);
  static HDC createCompatibleDC(HDC);
  static HBITMAP createDIBSection(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
  static HGDIOBJ selectObject(HDC, HGDIOBJ);
  static BOOL deleteObject(HGDIOBJ);
  static BOOL deleteDC(HDC);
  static BOOL bitBlt(HDC, int, int, int, int, HDC, int, int, DWORD);
  static HRESULT getDpiForMonitor(HMONITOR, int, UINT*, UINT*);
  static BOOL openClipboard(HWND);
  static BOOL closeClipboard();
  static BOOL emptyClipboard();
  static HANDLE getClipboardData(UINT);
  static HANDLE setClipboardData(UINT, HANDLE);
  static BOOL isClipboardFormatAvailable(UINT);
  static DWORD getClipboardSequenceNumber();
  static HGLOBAL globalAlloc(UINT, SIZE_T);
  static void* globalLock(HGLOBAL);
  static BOOL globalUnlock(HGLOBAL);
  static HGLOBAL globalFree(HGLOBAL);
  static SIZE_T globalSize(HGLOBAL);
  static std::string lastError();
};

}  // namespace vl::win32::sim

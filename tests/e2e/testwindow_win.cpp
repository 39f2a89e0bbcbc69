// vl-testwindow: a window of one known colour over the whole screen, in front and
// focused, that reports the input it is sent. The Wine end-to-end run shares the
// desktop it is on with vl-host.exe and checks the probe's pictures and inputs
// against what this prints on standard output:
//   ready <width> <height> <bgra hex>      once the window is showing
//   msg <name> <wparam hex>                each mouse button, wheel, key or character
//   text <utf-8>                           all characters so far, after each one
// It ends when its standard input ends, or after the seconds given as its argument
// (default 120).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr COLORREF colour = RGB(0x2a, 0x9d, 0x5c);
std::wstring typed;

void report(const char* name, WPARAM wp) {
  std::printf("msg %s %llx\n", name, static_cast<unsigned long long>(wp));
  std::fflush(stdout);
}

LRESULT CALLBACK proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(wnd, &ps);
      HBRUSH b = CreateSolidBrush(colour);
      FillRect(dc, &ps.rcPaint, b);
      DeleteObject(b);
      EndPaint(wnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: report("lbuttondown", wp); return 0;
    case WM_LBUTTONUP: report("lbuttonup", wp); return 0;
    case WM_RBUTTONDOWN: report("rbuttondown", wp); return 0;
    case WM_RBUTTONUP: report("rbuttonup", wp); return 0;
    case WM_MOUSEWHEEL: report("mousewheel", wp); return 0;
    case WM_MOUSEHWHEEL: report("mousehwheel", wp); return 0;
    case WM_KEYDOWN: report("keydown", wp); return 0;
    case WM_KEYUP: report("keyup", wp); return 0;
    case WM_CHAR: {
      report("char", wp);
      typed.push_back(static_cast<wchar_t>(wp));
      int n = WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(typed.size()), nullptr, 0,
                                  nullptr, nullptr);
      std::string utf8(static_cast<size_t>(n), '\0');
      WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(typed.size()), utf8.data(), n,
                          nullptr, nullptr);
      std::printf("text %s\n", utf8.c_str());
      std::fflush(stdout);
      return 0;
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
  }
  return DefWindowProcW(wnd, msg, wp, lp);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"vl-testwindow";
  RegisterClassW(&wc);
  int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"vorla test window",
                             WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, wc.hInstance, nullptr);
  if (!wnd) {
    std::fprintf(stderr, "vl-testwindow: cannot create the window (%lu)\n", GetLastError());
    return 1;
  }
  SetForegroundWindow(wnd);
  SetFocus(wnd);
  UpdateWindow(wnd);
  // Let the paint reach the screen before saying so.
  MSG m;
  for (int i = 0; i < 20; i++) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    Sleep(10);
  }
  std::printf("ready %d %d %02x%02x%02x00\n", w, h, GetBValue(colour), GetGValue(colour), GetRValue(colour));
  std::fflush(stdout);

  DWORD mainThread = GetCurrentThreadId();
  std::thread([mainThread] {
    char buf[256];
    while (std::fgets(buf, sizeof buf, stdin)) {
    }
    PostThreadMessageW(mainThread, WM_QUIT, 0, 0);
  }).detach();
  SetTimer(wnd, 1, static_cast<UINT>(seconds) * 1000, nullptr);
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (m.message == WM_TIMER) break;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  std::_Exit(0);
}

#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "entry.h"

namespace vl::viewcli {

namespace {

std::string narrow(const wchar_t* s) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring widen(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// A standard handle the process was started with that leads somewhere.
bool handedOver(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return {argv + 1, argv + argc};
  std::vector<std::string> out;
  for (int i = 1; i < n; i++) out.push_back(narrow(w[i]));
  ::LocalFree(w);
  return out;
}

bool connectOutput() {
  const bool out = handedOver(STD_OUTPUT_HANDLE), err = handedOver(STD_ERROR_HANDLE);
  if (out && err) return true;
  // The console of the shell that started us. The shell does not wait for a window
  // program, so what we write appears after its next prompt; that is still better
  // than an error nobody sees.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return err;
  if (!out && std::freopen("CONOUT$", "w", stdout)) std::cout.clear();
  if (!err && std::freopen("CONOUT$", "w", stderr)) std::cerr.clear();
  return true;
}

void showMessage(const std::string& text, bool failure) {
  ::MessageBoxW(nullptr, widen(text).c_str(), L"vl-view",
                MB_OK | MB_SETFOREGROUND | (failure ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace vl::viewcli

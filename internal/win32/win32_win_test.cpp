// The table over the system's own libraries (run under Wine in the test suite).
#include "win32/win32.h"

#include <gtest/gtest.h>

namespace vl::win32 {
namespace {

TEST(SystemProcs, FoundByNameOnFirstUse) {
  Procs& t = platformProcs();
  EXPECT_TRUE(t.GetDC);
  EXPECT_TRUE(t.BitBlt);
  EXPECT_TRUE(t.SendInput);
  HDC dc = t.GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(t.ReleaseDC(nullptr, dc), 1);
  // The screen is as wide as the virtual screen of a single monitor.
  EXPECT_GT(t.GetSystemMetrics(78), 0);
  // The keys of this thread's layout (US on the test machines).
  EXPECT_TRUE(t.GetForegroundWindow);
  EXPECT_TRUE(t.GetWindowThreadProcessId);
  const HKL hkl = t.GetKeyboardLayout(0);
  EXPECT_EQ(t.VkKeyScanExW(u'a', hkl), 0x41);
  EXPECT_EQ(t.VkKeyScanExW(u'A', hkl), 0x141);  // with Shift
  EXPECT_EQ(t.MapVirtualKeyExW(0x41, 0, hkl), 0x1Eu);
  EXPECT_EQ(t.MapVirtualKeyExW(0x27, 3, hkl), 0xBAu);  // the ;: key
  // kernel32's procedures too.
  EXPECT_TRUE(t.GlobalAlloc);
  EXPECT_TRUE(t.GetClipboardSequenceNumber);

  Proc<BOOL()> missing{"user32.dll", "NoSuchProcedureHere"};
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing(), 0);
  EXPECT_EQ(t.ErrorText(), "the procedure NoSuchProcedureHere is not available");
  Proc<BOOL()> noLibrary{"no-such-library.dll", "Anything"};
  EXPECT_FALSE(noLibrary);
}

TEST(SystemProcs, SystemErrorText) {
  Procs& t = platformProcs();
  // Deleting a device context that does not exist fails with a system error.
  EXPECT_EQ(t.DeleteDC(reinterpret_cast<HDC>(0x12345)), 0);
  EXPECT_FALSE(t.ErrorText().empty());
}

}  // namespace
}  // namespace vl::win32

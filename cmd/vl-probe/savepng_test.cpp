#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/sys.h"
#include "pngdecode_test.h"
#include "realmain.h"
#include "testresult_test.h"

namespace vl::probecli {
namespace {

using ::testing::HasSubstr;

// -save writes the last picture as a PNG after a passing and after a failing run,
// and says so; no picture or an unwritable file fails the run.
TEST(CommandLine, SaveWritesTheLastPicture) {
  auto dir = sys::MakeTempDir("vl-probecli-");
  ASSERT_TRUE(dir.ok());
  const std::string png = *dir + "/last.png";
  std::fclose(std::fopen((*dir + "/file").c_str(), "w"));
  auto picture = [](uint8_t v) {
    tile::Frame f(3, 2);
    for (size_t i = 0; i < f.Pix.size(); i++) f.Pix[i] = static_cast<uint8_t>(v + i);
    return f;
  };
  // Pixels 0..5 of picture(v), B G R A each, as R G B.
  auto rgbOf = [](uint8_t v) {
    std::vector<uint8_t> out;
    for (int p = 0; p < 6; p++) {
      const uint8_t b = v + 4 * p;
      out.insert(out.end(), {static_cast<uint8_t>(b + 2), static_cast<uint8_t>(b + 1), b});
    }
    return out;
  };
  struct {
    const char* name;
    std::vector<uint8_t> pictures;  // first bytes of the pictures the run sees
    Error runErr;
    std::string path;
    int code;
    std::string errWant;
  } cases[] = {
      {"passing run", {10, 20}, Error(), png, 0,
       "vl-probe: saved the last picture (3x2) to " + png + "\n"},
      {"failing run", {30}, Error("probe: boom"), png, 1,
       "vl-probe: saved the last picture (3x2) to " + png + "\nFAIL: probe: boom\n"},
      {"no picture", {}, Error(), png, 1,
       "vl-probe: no picture arrived, so none was saved\nFAIL: vl-probe: -save: no picture arrived\n"},
      {"unwritable", {40}, Error(), *dir + "/file/x.png", 1, ""},  // below a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sys::RemoveAll(png);
    std::ostringstream out, err;
    const int code = realMain(Context(), {"-addr", "h:1", "-fingerprint", "ab", "-save", c.path}, out, err,
                              [&](const Context&, const probe::Config& cfg) {
                                for (uint8_t v : c.pictures) cfg.OnPicture(picture(v));
                                return std::pair<probe::Result, Error>{Passed(), c.runErr};
                              });
    EXPECT_EQ(code, c.code);
    if (!c.errWant.empty()) {
      EXPECT_EQ(err.str(), c.errWant);
    } else {
      EXPECT_THAT(err.str(), HasSubstr("vl-probe: save"));
      EXPECT_THAT(err.str(), HasSubstr("\nFAIL: vl-probe: save"));
    }
    if (c.pictures.empty() || c.path != png) {
      EXPECT_TRUE(decodePNG(png).empty());
    } else {
      EXPECT_EQ(decodePNG(png), rgbOf(c.pictures.back()));
    }
  }
  (void)sys::RemoveAll(*dir);
}

}  // namespace
}  // namespace vl::probecli

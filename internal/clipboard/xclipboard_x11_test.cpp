// The X11 clipboard on a private Xvfb, against another client's side of the
// selection (testsupport's, written apart from it).
#include "clipboard/xclipboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "testsupport/xselection.h"
#include "testsupport/xvfb.h"

namespace vl::clipboard {
namespace {

using namespace std::chrono_literals;
using testsupport::XSelection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Only a fault makes a wait for the X server run out.
constexpr Duration patience = 10s;

// What a clipboard's watchers and error handler heard, with a wait for more.
class ears {
 public:
  void listen(Clipboard& c) {
    c.Watch([this](const std::string& t) { add(texts_, t); });
    c.OnError([this](const Error& e) { add(troubles_, e.message()); });
  }
  // Waits until n texts (troubles) were heard; all heard so far.
  std::vector<std::string> texts(size_t n) { return wait(texts_, n); }
  std::vector<std::string> troubles(size_t n) { return wait(troubles_, n); }

 private:
  void add(std::vector<std::string>& v, std::string s) {
    {
      std::lock_guard lk(mu_);
      v.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<std::string> wait(std::vector<std::string>& v, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, patience, [&] { return v.size() >= n; });
    return v;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_, troubles_;
};

class XClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = testsupport::Xvfb::Start();
    ASSERT_TRUE(x.ok()) << x.error().message();
    server = x->release();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server);
    auto o = XSelection::Open(server->display());
    ASSERT_TRUE(o.ok()) << o.error().message();
    other = std::move(*o);
  }
  void TearDown() override {
    if (clip) clip->Close();
  }
  void open(size_t incrAbove = 0) {
    auto c = OpenX(XOptions{server->display(), incrAbove});
    ASSERT_TRUE(c.ok()) << c.error().message();
    clip = *c;
    heard.listen(*clip);
  }

  static inline testsupport::Xvfb* server = nullptr;
  std::unique_ptr<XSelection> other;
  std::shared_ptr<Clipboard> clip;
  ears heard;
};

// Another client's text is asked for as UTF8_STRING (Latin-1 STRING from an owner
// without it) and heard with LF line ends, whole or joined from its pieces.
TEST_F(XClipboardTest, AnotherClientsTextIsHeard) {
  open();
  ASSERT_FALSE(other->Own("line\r\nw\xC3\xB6rld"));
  EXPECT_THAT(heard.texts(1), ElementsAre("line\nw\xC3\xB6rld"));

  XSelection::Serve latin;
  latin.targets = {"STRING"};
  ASSERT_FALSE(other->Own("caf\xE9", latin));
  EXPECT_EQ(heard.texts(2).back(), "caf\xC3\xA9");

  std::string big;
  for (int i = 0; big.size() < 300000; i++) big += std::to_string(i) + ' ';
  XSelection::Serve pieces;
  pieces.incrAbove = 4096;
  ASSERT_FALSE(other->Own(big, pieces));
  EXPECT_TRUE(heard.texts(3).back() == big) << heard.texts(3).back().size() << " bytes heard";
  EXPECT_EQ(other->PiecesDone(), 1);
  EXPECT_THAT(heard.troubles(0), IsEmpty());
}

// Over the limit, whole or in pieces: read to its end (the owner finishes), not
// heard, reported.
TEST_F(XClipboardTest, ATextOverTheLimitIsReportedNotHeard) {
  open();
  ASSERT_FALSE(other->Own(std::string(MaxText + 1, 'w')));
  // (Read to its end before the next owner comes, whose text would replace it.)
  ASSERT_EQ(heard.troubles(1).size(), 1u);
  XSelection::Serve pieces;
  pieces.incrAbove = 64 << 10;
  ASSERT_FALSE(other->Own(std::string(MaxText + 5, 'p'), pieces));
  EXPECT_THAT(heard.troubles(2),
              ElementsAre("clipboard: the text copied on this desktop (1048577 bytes or more) is over the 1 MiB "
                          "limit; it is not shared",
                          "clipboard: the text copied on this desktop (1048581 bytes or more) is over the 1 MiB "
                          "limit; it is not shared"));
  EXPECT_EQ(other->PiecesDone(), 1);
  // The limit itself crosses.
  ASSERT_FALSE(other->Own(std::string(MaxText, 'k'), pieces));
  ASSERT_EQ(heard.texts(1).size(), 1u);
  EXPECT_EQ(heard.texts(1)[0].size(), MaxText);
}

// A text set here is served to other clients in every form offered, heard once,
// and refused in a form that is not offered.
TEST_F(XClipboardTest, ASetTextIsServedToOtherClients) {
  open();
  const std::string text = "ours\nline \xC3\xA9 \xE2\x82\xAC";
  ASSERT_FALSE(clip->Set(text));
  EXPECT_THAT(heard.texts(1), ElementsAre(text));
  const struct {
    std::string target, type, bytes;
  } cases[] = {
      {"UTF8_STRING", "UTF8_STRING", text},
      {"TEXT", "UTF8_STRING", text},
      {"STRING", "STRING", "ours\nline \xE9 ?"},
  };
  for (const auto& c : cases) {
    Result<XSelection::Converted> got = other->Read(c.target);
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().message();
    EXPECT_EQ(got->type, c.type) << c.target;
    EXPECT_EQ(got->bytes, c.bytes) << c.target;
    EXPECT_FALSE(got->incr);
  }
  Result<XSelection::Converted> targets = other->Read("TARGETS");
  ASSERT_TRUE(targets.ok()) << targets.error().message();
  EXPECT_EQ(targets->type, "ATOM");
  EXPECT_EQ(targets->bytes.size(), 5u * 4);
  EXPECT_THAT(other->Read("image/png").error().message(), HasSubstr("refused"));
  EXPECT_EQ(heard.texts(1).size(), 1u);
}

TEST_F(XClipboardTest, ALargeSetTextIsServedInPieces) {
  open(4096);
  std::string big;
  for (int i = 0; big.size() < 100000; i++) big += "\xC3\xA9" + std::to_string(i);
  ASSERT_FALSE(clip->Set(big));
  heard.texts(1);
  for (int round = 0; round < 2; round++) {
    Result<XSelection::Converted> got = other->Read("UTF8_STRING");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->incr);
    EXPECT_TRUE(got->bytes == big) << got->bytes.size() << " bytes read";
  }
}

// The newest owner wins: an owner that never answers holds nothing up, and once
// another client takes the selection this one no longer answers for it.
TEST_F(XClipboardTest, TheNewestOwnerWins) {
  open();
  XSelection::Serve mute;
  mute.answer = false;
  ASSERT_FALSE(other->Own("never heard", mute));
  ASSERT_FALSE(other->Own("fresh"));
  EXPECT_THAT(heard.texts(1), ElementsAre("fresh"));

  ASSERT_FALSE(clip->Set("ours"));
  EXPECT_THAT(heard.texts(2), ElementsAre("fresh", "ours"));
  EXPECT_EQ(other->Read("UTF8_STRING").value().bytes, "ours");
  ASSERT_FALSE(other->Own("theirs again"));
  EXPECT_THAT(heard.texts(3), ElementsAre("fresh", "ours", "theirs again"));
  EXPECT_EQ(other->Read("UTF8_STRING").value().bytes, "theirs again");
  EXPECT_THAT(heard.troubles(0), IsEmpty());
}

TEST_F(XClipboardTest, ALostDisplayIsReported) {
  auto x = testsupport::Xvfb::Start();
  ASSERT_TRUE(x.ok()) << x.error().message();
  auto c = OpenX(XOptions{(*x)->display(), 0});
  ASSERT_TRUE(c.ok()) << c.error().message();
  ears lost;
  lost.listen(**c);
  (*x)->Signal(SIGKILL);
  EXPECT_THAT(lost.troubles(1), ElementsAre(HasSubstr("clipboard: the connection to the X display " +
                                                      (*x)->display() + " is broken")));
  (*c)->Close();
  EXPECT_TRUE(Is((*c)->Set("late"), ErrClosed));
}

TEST(XClipboard, OpenFailures) {
  EXPECT_EQ(OpenX(XOptions{":9999", 0}).error().message(), "clipboard: cannot open the X display \":9999\"");
}

}  // namespace
}  // namespace vl::clipboard

/*
 * Exercises who may inject input on the host, what is let go when control ends, and how a viewer's
 * messages become injections and receipts. Fakes stand in for the desktop: an injector that
 * records calls in order and can be told to fail, and a clock that moves only when a test changes
 * it. The first tests drive session states directly against one shared controller. The later ones
 * write messages into an in-memory pipe, let runOp or readControl consume them, then decode the
 * receipts from the viewer's end. A viewer's messages must all be written before reading starts,
 * because the helpers close the stream to end the loop.
 */
#include "remote/inputcontrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testsupport/pipe.h"

namespace vl::remote {
namespace {

using testsupport::NewPipePair;
using testsupport::PipeEnd;

using proto::Input;
using proto::NoPosition;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fields are op id, kind, x, y and argument. Equality covers the op id too, so an expectation
// must carry the same op as the input that was sent.
Input keyDown(int32_t vk, uint64_t op = 0) { return {op, proto::KindKeyDown, 0, 0, vk}; }
Input keyUp(int32_t vk, uint64_t op = 0) { return {op, proto::KindKeyUp, 0, 0, vk}; }
// Position 10,20 keeps a viewer's own button event distinct from a release made by letting go,
// which carries NoPosition in both coordinates.
Input buttonDown(int32_t b, uint64_t op = 0) { return {op, proto::KindButtonDown, 10, 20, b}; }
Input buttonUp(int32_t b, uint64_t op = 0) { return {op, proto::KindButtonUp, 10, 20, b}; }
Input move(int32_t x, int32_t y, uint64_t op = 0) { return {op, proto::KindMove, x, y, 0}; }

// What letting go injects.
Input releaseButton(int32_t b) { return {0, proto::KindButtonUp, NoPosition, NoPosition, b}; }
// Equal to keyUp(vk) with op 0, so the recorded calls alone cannot tell a viewer's key-up without
// an op id from one made by letting go. Tests therefore clear the record before the release they
// check.
Input releaseKey(int32_t vk) { return {0, proto::KindKeyUp, 0, 0, vk}; }

// Records every call in order and fails those that fail() picks. Flags calls that
// overlap, which the controller's lock must rule out.
class FakeInjector : public input::Injector {
 public:
  // The call is recorded before fail is asked, so got() also lists attempts that failed. The retry
  // tests depend on this to see the order of attempts.
  Error Inject(const Input& in) override {
    // Taken before mu on purpose. Behind the mutex two calls could never be inside at once, and an
    // overlap would go unnoticed.
    guard g(this);
    std::lock_guard lk(mu);
    calls.push_back(in);
    return fail ? fail(in) : Error();
  }
  std::vector<Input> got() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Empties the calls only; FakeTyper's texts, fail and overlapped keep their values.
  void clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }

  // Read under mu but assigned by tests without it, so change it only while no other thread is
  // injecting. Empty means every call succeeds.
  std::function<Error(const Input&)> fail;
  // Stays true once set, so a single check after all threads have joined covers the whole run.
  std::atomic<bool> overlapped{false};

 protected:
  // Counts the calls now inside the injector. fetch_add returns the earlier value: the first
  // caller gets 0, a second one arriving before the first leaves gets 1 and sets overlapped. The
  // yield gives other threads a chance to arrive in between.
  struct guard {
    explicit guard(FakeInjector* f) : f(f) {
      if (f->busy.fetch_add(1) != 0) f->overlapped = true;
      std::this_thread::yield();
    }
    ~guard() { f->busy.fetch_sub(1); }
    FakeInjector* f;
  };
  std::atomic<int> busy{0};
  std::mutex mu;
  std::vector<Input> calls;
};

// An injector that can also type. Tests use the plain FakeInjector where the host must lack that
// ability.
class FakeTyper : public FakeInjector, public input::TextInjector {
 public:
  // Shares the guard and mutex with Inject, so a text that overlaps a key or button call is
  // flagged as well. The text is recorded even when textErr makes the call fail.
  Error InjectText(std::string_view text) override {
    guard g(this);
    std::lock_guard lk(mu);
    texts.emplace_back(text);
    return textErr;
  }
  std::vector<std::string> texts;
  Error textErr;
};

// Tests look for this error with Is, so it must still be recognisable after being joined with
// others or passed through several layers.
const Error errInject("inject: refused by the desktop");

class InputTest : public ::testing::Test {
 protected:
  // Must be declared before ctl, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<FakeTyper> inj = std::make_shared<FakeTyper>();
  // The controller's clock reads this through the lambda below, so time stands still until a test
  // adds to it. The lambda holds this fixture's address, so the controller must not ask for the
  // time after the fixture is gone.
  TimePoint now{};
  std::shared_ptr<InputController> ctl =
      std::make_shared<InputController>(inj, [this] { return now; });

  // Takes control away from whichever session had it and expects no error from doing so. A failed
  // retry of an older stuck release does not count as one, which the stuck-release tests rely on
  // when they call this with a failing injector.
  std::unique_ptr<sessionInputState> activeSession() {
    auto s = std::make_unique<sessionInputState>(ctl);
    EXPECT_FALSE(s->Activate(nullptr));
    return s;
  }
  // Makes every key-up and button-up fail.
  void failReleases() {
    // Presses, moves and texts still succeed, so a session can go on collecting held input while
    // none of it can be let go.
    inj->fail = [](const Input& in) {
      return in.Kind == proto::KindKeyUp || in.Kind == proto::KindButtonUp ? errInject : Error();
    };
  }
};

// A state that was never activated refuses input with an error, but releasing it is a harmless
// no-op. Even a zero idle limit reports nothing released.
TEST_F(InputTest, InactiveSessionIsRefused) {
  sessionInputState s(ctl);
  EXPECT_TRUE(Is(s.Inject(move(1, 1)), ErrInputNotActive));
  EXPECT_TRUE(Is(s.InjectText("hi"), ErrInputNotActive));
  EXPECT_EQ(s.Inject(move(1, 1)).message(), "remote: input session is not active");
  EXPECT_THAT(inj->got(), IsEmpty());
  EXPECT_THAT(inj->texts, IsEmpty());
  auto [released, err] = s.ReleaseIfIdle(Duration(0));
  EXPECT_FALSE(released);
  EXPECT_FALSE(err);
  EXPECT_FALSE(s.Release());
}

// The rule looks at the keys held when L arrives: either Windows key counts, other held keys do
// not matter, and the extended flag (0x15B for 0x5B, 0x14C for 0x4C) makes no difference. A button
// with the same number as a Windows key must not trigger it.
TEST_F(InputTest, WindowsKeyWithLIsBlocked) {
  struct Case {
    const char* name;
    std::vector<Input> before;
    int32_t l;
    bool allow;
    bool blocked;
  } cases[] = {
      {"left Windows", {keyDown(0x5B)}, 0x4C, false, true},
      {"right Windows", {keyDown(0x5C)}, 0x4C, false, true},
      {"left Windows flagged extended", {keyDown(0x15B)}, 0x4C, false, true},
      {"L flagged extended", {keyDown(0x5B)}, 0x14C, false, true},
      {"among other held keys", {keyDown(0x10), keyDown(0x5C), keyDown(0x11)}, 0x4C, false, true},
      {"allowed", {keyDown(0x5B)}, 0x4C, true, false},
      {"no Windows key", {keyDown(0x11)}, 0x4C, false, false},
      {"Windows key let go", {keyDown(0x5B), keyUp(0x5B)}, 0x4C, false, false},
      {"Windows button is not a key", {buttonDown(0x5B)}, 0x4C, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The controller is shared by all cases, so the setting has to be written each time or it
    // would leak from the case before.
    ctl->SetAllowWinL(c.allow);
    auto s = activeSession();
    for (const auto& in : c.before) ASSERT_FALSE(s->Inject(in));
    // Drops the setup presses from the record, so what remains is the L press alone or, when
    // blocked, nothing.
    inj->clear();
    Error err = s->Inject(keyDown(c.l));
    if (c.blocked) {
      EXPECT_TRUE(Is(err, ErrKeyBlocked));
      EXPECT_EQ(err.message(), "remote: this key combination is blocked on this host");
      EXPECT_THAT(inj->got(), IsEmpty()) << "not injected";
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_THAT(inj->got(), ElementsAre(keyDown(c.l)));
    }
    // A blocked L is not held, so letting go does not release it.
    inj->clear();
    ASSERT_FALSE(s->Release());
    bool releasedL = false;
    for (const auto& in : inj->got()) releasedL |= in == releaseKey(c.l);
    EXPECT_EQ(releasedL, !c.blocked);
  }
}

// Buttons 0 and 1 and keys 0x41 and 0x10 are held at the end. Pressing 0x41 and button 0 again
// neither adds an entry nor moves the old one, button 2 has already been released, and the release
// of button 7, never pressed, is accepted without effect on the list. Reversing each list gives
// buttons 1, 0 and then keys 0x10, 0x41.
TEST_F(InputTest, LettingGoReleasesButtonsThenKeysLastPressedFirst) {
  auto s = activeSession();
  for (const auto& in : {buttonDown(0), keyDown(0x41), buttonDown(1), keyDown(0x10), keyDown(0x41),
                         buttonDown(0), move(5, 5), buttonDown(2), buttonUp(2), buttonUp(7)}) {
    ASSERT_FALSE(s->Inject(in));
  }
  inj->clear();
  EXPECT_FALSE(s->Release());
  EXPECT_THAT(inj->got(), ElementsAre(releaseButton(1), releaseButton(0), releaseKey(0x10),
                                      releaseKey(0x41)));
  // Released: no longer the active one.
  EXPECT_TRUE(Is(s->Inject(move(1, 1)), ErrInputNotActive));
  // A second release finds nothing held and the session inactive, so it succeeds without touching
  // the injector.
  inj->clear();
  EXPECT_FALSE(s->Release());
  EXPECT_THAT(inj->got(), IsEmpty());
}

TEST_F(InputTest, FailedInjectionIsNotHeld) {
  auto s = activeSession();
  // Matches on the argument alone, so one rule refuses both the key and the button press.
  inj->fail = [](const Input& in) { return in.Arg == 0x41 ? errInject : Error(); };
  EXPECT_TRUE(Is(s->Inject(keyDown(0x41)), errInject));
  EXPECT_TRUE(Is(s->Inject(buttonDown(0x41)), errInject));
  // The injector works again before the release, and a wrongly held entry would show up as a
  // successful call.
  inj->fail = nullptr;
  inj->clear();
  EXPECT_FALSE(s->Release());
  EXPECT_THAT(inj->got(), IsEmpty());
}

// Each list holds at most MaxHeld entries. A press beyond that is refused like an
// injector error: not injected, not held; repeats and releases of held ones go on.
TEST_F(InputTest, HeldKeysAndButtonsAreBounded) {
  const struct {
    const char* name;
    // Default arguments are not part of a function pointer's type, which is why each call through
    // the table passes op 0 explicitly.
    Input (*down)(int32_t, uint64_t);
    Input (*up)(int32_t, uint64_t);
    Input (*let)(int32_t);
    Input (*other)(int32_t, uint64_t);
  } cases[] = {
      {"keys", keyDown, keyUp, releaseKey, buttonDown},
      {"buttons", buttonDown, buttonUp, releaseButton, keyDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = activeSession();
    // Fills the list with 0 to MaxHeld - 1. The arguments 1000 and 1001 used below must lie
    // outside that range, and 5 and 7 inside it, for the steps to mean what they say.
    for (int32_t a = 0; a < static_cast<int32_t>(MaxHeld); ++a) ASSERT_FALSE(s->Inject(c.down(a, 0)));
    inj->clear();
    EXPECT_TRUE(Is(s->Inject(c.down(1000, 0)), ErrTooManyHeld));
    EXPECT_THAT(inj->got(), IsEmpty()) << "a refused press is not injected";
    EXPECT_FALSE(s->Inject(c.down(5, 0))) << "a held one may repeat";
    EXPECT_FALSE(s->Inject(c.other(1, 0))) << "the other list has its own bound";
    EXPECT_FALSE(s->Inject(c.up(7, 0)));
    EXPECT_FALSE(s->Inject(c.down(1001, 0))) << "a release made room";
    inj->clear();
    EXPECT_FALSE(s->Release());
    const std::vector<Input> got = inj->got();
    // This list lost 7 and gained 1001, so it is back at MaxHeld; the one press on the other list
    // adds 1.
    EXPECT_EQ(got.size(), MaxHeld + 1);  // the other list's one entry, then this list's
    EXPECT_EQ(std::count(got.begin(), got.end(), c.let(1000)), 0) << "the refused press was not held";
    EXPECT_EQ(std::count(got.begin(), got.end(), c.let(7)), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), c.let(1001)), 1);
    inj->clear();
  }
}

// Follows one clock. The button goes down at 30 s and the key at 40 s; at 59 s only 19 s have
// passed since the key, and the text sent then restarts the wait. At 78 s it is again 19 s, and at
// 79 s exactly 20 s, which is enough: the limit is inclusive.
TEST_F(InputTest, ReleaseIfIdle) {
  auto s = activeSession();
  using std::chrono::seconds;
  const Duration idle = seconds(20);
  EXPECT_EQ(s->ReleaseIfIdle(idle).first, false);
  now += seconds(30);
  EXPECT_EQ(s->ReleaseIfIdle(idle).first, false) << "nothing held";

  ASSERT_FALSE(s->Inject(buttonDown(0)));
  now += seconds(10);
  ASSERT_FALSE(s->Inject(keyDown(0x41)));
  now += seconds(19);
  EXPECT_EQ(s->ReleaseIfIdle(idle).first, false) << "the last input counts";
  ASSERT_FALSE(s->InjectText("x"));
  now += seconds(19);
  EXPECT_EQ(s->ReleaseIfIdle(idle).first, false) << "a text counts as input";
  inj->clear();
  now += seconds(1);
  // Lets go of everything held, including the button pressed long before the last input, but keeps
  // the session active, unlike Release.
  auto [released, err] = s->ReleaseIfIdle(idle);
  EXPECT_TRUE(released);
  EXPECT_FALSE(err);
  EXPECT_THAT(inj->got(), ElementsAre(releaseButton(0), releaseKey(0x41)));
  EXPECT_EQ(s->ReleaseIfIdle(idle).first, false) << "nothing held any more";
  EXPECT_FALSE(s->Inject(move(1, 1))) << "still the active session";

  ASSERT_FALSE(s->Inject(keyDown(0x42)));
  now += seconds(20);
  failReleases();
  // The flag says that held input was due for release, not that the releases worked; failures come
  // back separately in the error.
  auto [released2, err2] = s->ReleaseIfIdle(idle);
  EXPECT_TRUE(released2);
  EXPECT_TRUE(Is(err2, errInject));
}

// The new session's activation does the letting go for the old one, which needs no call of its own
// and finds out through ErrInputNotActive on its next input.
TEST_F(InputTest, AnotherSessionTakesOverAfterLettingGo) {
  auto a = activeSession();
  ASSERT_FALSE(a->Inject(buttonDown(0)));
  ASSERT_FALSE(a->Inject(keyDown(0x41)));
  inj->clear();

  sessionInputState b(ctl);
  std::vector<Input> seenByOnAuthed;
  int authed = 0;
  // The callback copies the record at the moment it runs, which proves the order; checking after
  // Activate returned could not.
  EXPECT_FALSE(b.Activate([&] {
    ++authed;
    seenByOnAuthed = inj->got();
  }));
  EXPECT_EQ(authed, 1);
  EXPECT_THAT(seenByOnAuthed, ElementsAre(releaseButton(0), releaseKey(0x41)))
      << "the first viewer's input is let go before OnAuthed runs";

  EXPECT_TRUE(Is(a->Inject(move(1, 1)), ErrInputNotActive));
  EXPECT_TRUE(Is(a->InjectText("x"), ErrInputNotActive));
  EXPECT_FALSE(a->Release()) << "no longer active: nothing to do";
  EXPECT_FALSE(b.Inject(move(2, 2))) << "the first's Release left the second active";

  // Activating the active state again lets go of nothing and still calls back.
  ASSERT_FALSE(b.Inject(keyDown(0x11)));
  inj->clear();
  EXPECT_FALSE(b.Activate([&] { ++authed; }));
  EXPECT_EQ(authed, 2);
  EXPECT_THAT(inj->got(), IsEmpty());
  EXPECT_FALSE(b.Activate(nullptr));
}

// A release that fails must not keep the next viewer out. Activation goes through, the callback
// runs, the errors are joined with a newline between them, and the failed releases move to the
// controller's stuck list in the order they were tried.
TEST_F(InputTest, TakeoverReportsAFailedReleaseAndStillActivates) {
  auto a = activeSession();
  ASSERT_FALSE(a->Inject(buttonDown(0)));
  ASSERT_FALSE(a->Inject(keyDown(0x41)));
  failReleases();
  sessionInputState b(ctl);
  bool authed = false;
  Error err = b.Activate([&] { authed = true; });
  EXPECT_TRUE(authed);
  EXPECT_EQ(err.message(), "inject: refused by the desktop\ninject: refused by the desktop")
      << "one message per failed release";
  EXPECT_TRUE(Is(err, errInject));
  EXPECT_THAT(ctl->Stuck(), ElementsAre(releaseButton(0), releaseKey(0x41)));
  inj->fail = nullptr;
  EXPECT_FALSE(b.Inject(move(3, 3)));
}

// Stuck releases belong to the controller, not to the session that caused them, so whichever
// session comes next retries them. The retry happens at activation and again before each input or
// text until it succeeds.
TEST_F(InputTest, StuckReleasesAreRetriedBeforeTheNextInput) {
  auto a = activeSession();
  ASSERT_FALSE(a->Inject(buttonDown(0)));
  ASSERT_FALSE(a->Inject(keyDown(0x41)));
  ASSERT_FALSE(a->Inject(keyDown(0x42)));
  failReleases();
  EXPECT_TRUE(a->Release());
  EXPECT_THAT(ctl->Stuck(), ElementsAre(releaseButton(0), releaseKey(0x42), releaseKey(0x41)));

  // At the next activation, only the key 0x42 release still fails; it stays.
  inj->fail = [](const Input& in) { return in == releaseKey(0x42) ? errInject : Error(); };
  inj->clear();
  auto b = activeSession();
  EXPECT_THAT(inj->got(), ElementsAre(releaseButton(0), releaseKey(0x42), releaseKey(0x41)));
  EXPECT_THAT(ctl->Stuck(), ElementsAre(releaseKey(0x42)));

  // The active session's next input retries it first.
  inj->fail = nullptr;
  inj->clear();
  ASSERT_FALSE(b->Inject(move(1, 2)));
  // The order matters: an old key-up sent after the new input could undo a press the viewer has
  // just made.
  EXPECT_THAT(inj->got(), ElementsAre(releaseKey(0x42), move(1, 2)));
  EXPECT_THAT(ctl->Stuck(), IsEmpty());

  // So does a text.
  ASSERT_FALSE(b->Inject(keyDown(0x43)));
  failReleases();
  ASSERT_TRUE(b->Release());
  // Releases still fail here, so the retry during this activation leaves 0x43 on the stuck list
  // for the text to pick up.
  ASSERT_FALSE(b->Activate(nullptr));
  inj->fail = nullptr;
  inj->clear();
  ASSERT_FALSE(b->InjectText("hello"));
  EXPECT_THAT(inj->got(), ElementsAre(releaseKey(0x43)));
  EXPECT_THAT(inj->texts, ElementsAre("hello"));
  EXPECT_THAT(ctl->Stuck(), IsEmpty());
}

// Keys 1 to 70 are released from 70 downwards and every release fails. The first 64 failures, 70
// down to 7, fill the list; those of 6 to 1 find no room and are not retried later. The test needs
// MaxHeld to be at least 70.
TEST_F(InputTest, StuckListHoldsAtMost64) {
  auto a = activeSession();
  for (int vk = 1; vk <= 70; ++vk) ASSERT_FALSE(a->Inject(keyDown(vk)));
  failReleases();
  Error err = a->Release();
  EXPECT_TRUE(err);
  auto stuck = ctl->Stuck();
  ASSERT_EQ(stuck.size(), MaxStuck);
  EXPECT_EQ(stuck.front(), releaseKey(70)) << "last pressed, first released";
  EXPECT_EQ(stuck.back(), releaseKey(7));

  // Full: a further failing release is not added.
  auto b = activeSession();  // the retries fail again and stay, in order
  EXPECT_EQ(ctl->Stuck(), stuck);
  ASSERT_FALSE(b->Inject(buttonDown(1)));
  // The error is still reported although the list has no room to remember the release.
  EXPECT_TRUE(Is(b->Release(), errInject));
  EXPECT_EQ(ctl->Stuck(), stuck);
}

// A text reaches the injector byte for byte, and its error comes back to the caller.
TEST_F(InputTest, Text) {
  auto s = activeSession();
  EXPECT_FALSE(s->InjectText("héllo"));
  EXPECT_THAT(inj->texts, ElementsAre("héllo"));
  inj->textErr = errInject;
  EXPECT_TRUE(Is(s->InjectText("x"), errInject));

  // Has no InjectText, so the controller must answer texts with ErrCannotType while other input
  // keeps working.
  auto keysOnly = std::make_shared<FakeInjector>();
  auto c2 = std::make_shared<InputController>(keysOnly);
  sessionInputState t(c2);
  ASSERT_FALSE(t.Activate(nullptr));
  Error err = t.InjectText("x");
  EXPECT_TRUE(Is(err, ErrCannotType));
  EXPECT_EQ(err.message(), "remote: this host cannot type text");
  EXPECT_FALSE(t.Inject(move(1, 1)));
}

// The sink without a controller: no activation is needed, nothing is tracked as held, and injector
// errors are returned unchanged.
TEST(PlainSink, PassesStraightThrough) {
  auto typer = std::make_shared<FakeTyper>();
  plainSink p(typer);
  EXPECT_FALSE(p.Inject(keyDown(0x5B)));
  EXPECT_FALSE(p.Inject(keyDown(0x4C))) << "no arbiter, no Win+L rule";
  EXPECT_FALSE(p.InjectText("t"));
  EXPECT_THAT(typer->got(), ElementsAre(keyDown(0x5B), keyDown(0x4C)));
  EXPECT_THAT(typer->texts, ElementsAre("t"));
  typer->fail = [](const Input&) { return errInject; };
  EXPECT_TRUE(Is(p.Inject(move(0, 0)), errInject));

  plainSink keysOnly(std::make_shared<FakeInjector>());
  EXPECT_TRUE(Is(keysOnly.InjectText("t"), ErrCannotType));
}

// A session that goes away without releasing itself still lets go of what it held,
// and the controller does not keep pointing at it.
TEST_F(InputTest, DestroyedActiveStateLetsGo) {
  {
    auto s = activeSession();
    ASSERT_FALSE(s->Inject(buttonDown(2)));
    inj->clear();
  }
  // The unique_ptr's scope has just ended, so this release can only come from the destructor.
  EXPECT_THAT(inj->got(), ElementsAre(releaseButton(2)));
  sessionInputState next(ctl);
  EXPECT_FALSE(next.Activate(nullptr));
}

// Sessions activating, injecting, going idle and leaving at once, as readers, pumps
// and session tasks do (meaningful under ThreadSanitizer): the injector is never
// called by two tasks at once and nothing stays held at the end.
TEST(InputControllerConcurrency, OneInjectorCallAtATime) {
  // No clock is passed, unlike in the fixture, because the fixture's plain variable is not made
  // for several threads.
  auto inj = std::make_shared<FakeTyper>();
  auto ctl = std::make_shared<InputController>(inj);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns key 0x41 + t, while buttons are t % 3, so threads 0 and 3 both use button
    // 0. Results are ignored because another thread's activation can make any call fail with
    // ErrInputNotActive.
    ts.emplace_back([ctl, t] {
      for (int round = 0; round < 20; ++round) {
        sessionInputState s(ctl);
        (void)s.Activate(nullptr);
        // With a zero limit whatever is held counts as idle at once, so this thread keeps
        // releasing while the other presses on the same state.
        std::thread pump([&s] {
          for (int i = 0; i < 10; ++i) (void)s.ReleaseIfIdle(Duration(0));
        });
        for (int i = 0; i < 10; ++i) {
          (void)s.Inject(keyDown(0x41 + t));
          (void)s.Inject(buttonDown(t % 3));
          (void)s.InjectText("x");
        }
        // The pump holds a reference to s, so it must finish before s is destroyed at the end of
        // the round.
        pump.join();
        (void)s.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(inj->overlapped.load());

  // Every press was let go: count downs and ups per key and button.
  std::map<std::pair<int, int32_t>, int> held;
  // Replays the record in call order and keeps the last event for each key (1) and button (2). A 1
  // left over means a press with no release after it.
  for (const auto& in : inj->got()) {
    if (in.Kind == proto::KindKeyDown) held[{1, in.Arg}] = 1;
    if (in.Kind == proto::KindKeyUp) held[{1, in.Arg}] = 0;
    if (in.Kind == proto::KindButtonDown) held[{2, in.Arg}] = 1;
    if (in.Kind == proto::KindButtonUp) held[{2, in.Arg}] = 0;
  }
  for (const auto& [k, v] : held) EXPECT_EQ(v, 0) << k.first << " " << k.second;
  EXPECT_THAT(ctl->Stuck(), IsEmpty());
}

// ---- runOp and readControl ----

const std::string devA(64, 'a');
const std::string devB(64, 'b');

// Receipts the host wrote, decoded with the viewer's side of the codec.
std::vector<proto::Receipt> receipts(PipeEnd& viewer, const codec& c) {
  // Ends the host-to-viewer direction, so the loop below stops at the end of the data instead of
  // waiting for more. Call it last, once the host has written everything.
  viewer.in().CloseWrite();
  std::vector<proto::Receipt> out;
  for (;;) {
    Result<proto::HostMsg> m = c.readHostMsg(viewer);
    if (!m) {
      // Any other error means the host left a broken or partial message, which fails the test even
      // though the receipts read so far are returned.
      EXPECT_TRUE(Is(m.error(), ErrEOF)) << m.error().message();
      return out;
    }
    if (m->Type == proto::TypeReceipt) out.push_back({m->OpID, m->Status});
  }
}

// Runs single operations against the host's end of a pipe. The runs counter tells a real execution
// from an answer out of the record, which look the same to the viewer.
class RunOpTest : public ::testing::Test {
 protected:
  codecV1 c;
  std::shared_ptr<PipeEnd> host, viewer;
  input::Dedup dedup;
  int runs = 0;
  void SetUp() override { std::tie(host, viewer) = NewPipePair(); }
  // Returns the error of runOp, not of the operation. A failed operation becomes a receipt and
  // returns no error here; only a receipt that cannot be written does.
  Error run(std::string_view dev, uint64_t op, Error result = Error()) {
    return runOp(*host, c, &dedup, dev, op, [&] {
      ++runs;
      return result;
    });
  }
};

// Zero means the viewer wants no answer. Each call runs, nothing is recorded, and not a single
// write is made.
TEST_F(RunOpTest, OpIDZeroRunsWithoutReceipt) {
  EXPECT_FALSE(run(devA, 0));
  EXPECT_FALSE(run(devA, 0, errInject)) << "a failure is not reported either";
  EXPECT_FALSE(run(devA, 0));
  EXPECT_EQ(runs, 3) << "op id 0 is never answered from the record";
  EXPECT_EQ(dedup.Len(), 0u);
  EXPECT_EQ(host->out().Writes(), 0u);
  EXPECT_THAT(receipts(*viewer, c), IsEmpty());
}

// The record is keyed by device and op id together and keeps the outcome. The fourth call would
// succeed if it ran, but op 8 is on record as failed, so status 2 is sent again; devB's op 7 is
// new and runs, giving 7,2 as the last receipt.
TEST_F(RunOpTest, RepeatsAreAnsweredFromTheRecord) {
  ASSERT_FALSE(run(devA, 7));
  ASSERT_FALSE(run(devA, 8, errInject));
  ASSERT_FALSE(run(devA, 7));               // the same device again, e.g. after a reconnect
  ASSERT_FALSE(run(devA, 8));               // recorded as failed: not tried again
  EXPECT_EQ(runs, 2);
  ASSERT_FALSE(run(devB, 7, errInject));   // another device's op 7 is its own
  EXPECT_EQ(runs, 3);
  EXPECT_THAT(receipts(*viewer, c),
              ElementsAre(proto::Receipt{7, 1}, proto::Receipt{8, 2}, proto::Receipt{7, 1},
                          proto::Receipt{8, 2}, proto::Receipt{7, 2}));
}

// The record is bounded. DefaultCapacity newer ops push out op 7, so repeating it counts as new;
// protection against repeats reaches only as far back as the capacity.
TEST_F(RunOpTest, ForgottenOpsRunAgain) {
  ASSERT_FALSE(run(devA, 7));
  for (uint64_t op = 1000; op < 1000 + input::Dedup::DefaultCapacity; ++op) ASSERT_FALSE(run(devA, op));
  // Drops the count from the filling loop, so the 1 below stands for the repeat alone.
  runs = 0;
  ASSERT_FALSE(run(devA, 7));
  EXPECT_EQ(runs, 1);
}

// A null record is allowed: receipts are still written, but a repeated op runs again.
TEST_F(RunOpTest, WithoutARecordEveryOpRuns) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(runOp(*host, c, nullptr, devA, 7, [&] {
      ++runs;
      return Error();
    }));
  }
  EXPECT_EQ(runs, 2);
  EXPECT_THAT(receipts(*viewer, c), ElementsAre(proto::Receipt{7, 1}, proto::Receipt{7, 1}));
}

// The operation runs before its receipt is written, so a lost stream cannot undo it, and the
// caller learns of the loss through the returned error.
TEST_F(RunOpTest, ReceiptWriteErrorIsReturned) {
  const Error gone("quic: stream reset");
  host->out().CloseWithError(gone);
  Error err = run(devA, 5);
  EXPECT_TRUE(Is(err, gone)) << err.message();
  EXPECT_EQ(runs, 1) << "the operation ran; only its answer was lost";
}

// A viewer's whole conversation, written first, then read by readControl into a
// real session input state.
class ReadControlTest : public InputTest {
 protected:
  std::shared_ptr<PipeEnd> host, viewer;
  input::Dedup dedup;
  std::atomic<uint32_t> acked{0};
  int activity = 0;
  void SetUp() override { std::tie(host, viewer) = NewPipePair(); }
  // Closes the viewer's side first, so readControl meets the end of the stream after the last
  // message. Everything must be written beforehand, and a test can call this once.
  Error read(const codec& c, inputSink& sink, std::string_view dev = devA) {
    viewer->CloseWrite();
    return readControl(*host, c, sink, &dedup, dev, [this](uint32_t seq) { acked = seq; },
                       [this] { ++activity; });
  }

 public:
  // Six inputs and texts arrive, counting the two repeats, and each counts as activity. Five ask
  // for a receipt; the key-up with op 0 does not. The failed move is in the injector's record
  // because the fake notes a call before failing it, and it is answered with status 2 without
  // ending the loop.
  void conversationBody(const codec& c) {
    auto s = activeSession();
    inj->fail = [](const Input& in) { return in.Kind == proto::KindMove ? errInject : Error(); };
    Writer& w = *viewer;
    ASSERT_FALSE(c.writeHello(w, {1, proto::CapCursor, "pw", "probe"}));
    ASSERT_FALSE(c.writeAck(w, 5));
    ASSERT_FALSE(c.writeInput(w, keyDown(0x41, 1)));
    ASSERT_FALSE(c.writeInput(w, move(3, 4, 2)));          // the injector fails it
    ASSERT_FALSE(c.writeText(w, 3, "hi"));
    ASSERT_FALSE(c.writeInput(w, keyUp(0x41, 0)));         // no receipt wanted
    ASSERT_FALSE(c.writeHello(w, {1, {}, "again", ""}));   // ignored
    ASSERT_FALSE(c.writeAck(w, 9));
    ASSERT_FALSE(c.writeInput(w, keyDown(0x41, 1)));       // a repeat: not injected again
    ASSERT_FALSE(c.writeText(w, 3, "hi"));                 // likewise

    Error err = read(c, *s);
    EXPECT_TRUE(Is(err, ErrEOF)) << err.message();
    EXPECT_EQ(acked.load(), 9u);
    EXPECT_EQ(activity, 6) << "every input and text, repeats included";
    EXPECT_THAT(inj->got(), ElementsAre(keyDown(0x41, 1), move(3, 4, 2), keyUp(0x41, 0)));
    EXPECT_THAT(inj->texts, ElementsAre("hi"));
    EXPECT_THAT(receipts(*viewer, c),
                ElementsAre(proto::Receipt{1, 1}, proto::Receipt{2, 2}, proto::Receipt{3, 1},
                            proto::Receipt{1, 1}, proto::Receipt{3, 1}));
  }
};

// The inputs, texts, acks and hellos of one viewer, in either protocol version.
TEST_F(ReadControlTest, EndToEndV1) { conversationBody(codecV1{}); }
// Both versions must lead to the same injections, acks and receipts, so they share one body.
TEST_F(ReadControlTest, EndToEndV0) { conversationBody(codecV0{}); }

// Refusals of the input state become failed receipts; the reader goes on.
TEST_F(ReadControlTest, RefusedOperationsAreFailedReceipts) {
  // Session a loses control before anything is read. Op 2 is thus refused for being inactive, and
  // the Win+L rule never comes into play, since op 1 was not held either.
  codecV1 c;
  auto a = activeSession();
  ASSERT_FALSE(c.writeInput(*viewer, keyDown(0x5B, 1)));
  ASSERT_FALSE(c.writeInput(*viewer, keyDown(0x4C, 2)));  // Win+L
  auto b = activeSession();  // another viewer takes over
  ASSERT_FALSE(c.writeInput(*viewer, move(1, 1, 3)));
  ASSERT_FALSE(c.writeText(*viewer, 4, "x"));
  EXPECT_TRUE(Is(read(c, *a), ErrEOF));
  // Inputs are read only now, after b took over: a's are all refused.
  EXPECT_THAT(receipts(*viewer, c),
              ElementsAre(proto::Receipt{1, 2}, proto::Receipt{2, 2}, proto::Receipt{3, 2},
                          proto::Receipt{4, 2}));
}

// What a person expects to see answered on the screen (keys, buttons, wheels,
// texts) is signalled once applied, failed or not; pointer moves and acks are not.
TEST_F(ReadControlTest, AppliedIsSignalledForAllButMoves) {
  // Five messages go in. The move and the ack give no signal, leaving the key-down, the text and
  // the key-up: three calls. All four inputs and texts have an op id, so there are four receipts.
  codecV1 c;
  auto s = activeSession();
  ASSERT_FALSE(c.writeInput(*viewer, move(3, 4, 1)));
  ASSERT_FALSE(c.writeAck(*viewer, 1));
  ASSERT_FALSE(c.writeInput(*viewer, keyDown(0x41, 2)));
  ASSERT_FALSE(c.writeText(*viewer, 3, "hi"));
  ASSERT_FALSE(c.writeInput(*viewer, keyUp(0x41, 4)));
  viewer->CloseWrite();
  std::vector<size_t> appliedAfter;  // receipts written by then
  size_t seen = 0;
  // Called directly because read() offers no way to pass the last callback. The activity callback
  // is null here, which readControl accepts.
  Error err = readControl(*host, c, *s, &dedup, devA, [](uint32_t) {}, nullptr, nullptr,
                          [&] { appliedAfter.push_back(++seen); });
  EXPECT_TRUE(Is(err, ErrEOF));
  EXPECT_THAT(appliedAfter, ElementsAre(1, 2, 3));
  EXPECT_EQ(receipts(*viewer, c).size(), 4u);
}

// A press beyond the bound on held keys is answered with a failed receipt.
TEST_F(ReadControlTest, PressBeyondTheHeldBoundIsAFailedReceipt) {
  // The retry of key 1000 uses a fresh op id; with op 1 it would be answered as failed from the
  // record even after key 3 made room. StatusOf gives this refusal a status of its own, but the
  // receipt read through codecV1 says StatusFailed.
  codecV1 c;
  auto s = activeSession();
  for (int32_t vk = 0; vk < static_cast<int32_t>(MaxHeld); ++vk) ASSERT_FALSE(s->Inject(keyDown(vk)));
  inj->clear();
  ASSERT_FALSE(c.writeInput(*viewer, keyDown(1000, 1)));
  ASSERT_FALSE(c.writeInput(*viewer, keyUp(3, 2)));
  ASSERT_FALSE(c.writeInput(*viewer, keyDown(1000, 3)));
  EXPECT_TRUE(Is(read(c, *s), ErrEOF));
  EXPECT_THAT(inj->got(), ElementsAre(keyUp(3, 2), keyDown(1000, 3)));
  EXPECT_THAT(receipts(*viewer, c),
              ElementsAre(proto::Receipt{1, proto::StatusFailed}, proto::Receipt{2, proto::StatusApplied},
                          proto::Receipt{3, proto::StatusApplied}));
}

TEST_F(ReadControlTest, UnknownFramesAreSkipped) {
  codecV1 c;
  plainSink sink(inj);
  const uint8_t junk[] = {1, 2, 3};
  ASSERT_FALSE(c.writeAck(*viewer, 1));
  // A well-formed frame of a type the reader does not know. It has to be consumed whole, or the
  // input after it would be read from the wrong place.
  ASSERT_FALSE(proto::WriteFrame(*viewer, 9, junk));
  ASSERT_FALSE(c.writeInput(*viewer, move(1, 1, 4)));
  EXPECT_TRUE(Is(read(c, sink), ErrEOF));
  EXPECT_EQ(acked.load(), 1u);
  EXPECT_THAT(receipts(*viewer, c), ElementsAre(proto::Receipt{4, 1}));
}

TEST_F(ReadControlTest, AnotherDevicesOpIDsAreApplied) {
  codecV1 c;
  auto s = activeSession();
  // The same op id under another device must not answer this viewer's op 1, or its input would be
  // dropped as a repeat.
  dedup.Put(devB, 1, proto::StatusApplied);  // an earlier viewer's op 1
  ASSERT_FALSE(c.writeInput(*viewer, move(1, 1, 1)));
  EXPECT_TRUE(Is(read(c, *s, devA), ErrEOF));
  EXPECT_THAT(inj->got(), ElementsAre(move(1, 1, 1)));
  EXPECT_THAT(receipts(*viewer, c), ElementsAre(proto::Receipt{1, 1}));
}

// The input with op 0 writes nothing and so does not notice the dead stream. Op 5 is injected, its
// receipt fails, and the loop ends there, leaving op 6 unread.
TEST_F(ReadControlTest, EndsWhenAReceiptCannotBeWritten) {
  codecV1 c;
  auto s = activeSession();
  const Error gone("quic: stream reset");
  host->out().CloseWithError(gone);
  ASSERT_FALSE(c.writeInput(*viewer, move(1, 1, 0)));  // no receipt: goes on
  ASSERT_FALSE(c.writeInput(*viewer, move(2, 2, 5)));
  ASSERT_FALSE(c.writeInput(*viewer, move(3, 3, 6)));
  Error err = read(c, *s);
  EXPECT_TRUE(Is(err, gone)) << err.message();
  EXPECT_THAT(inj->got(), ElementsAre(move(1, 1, 0), move(2, 2, 5)));
}

TEST_F(ReadControlTest, ReadErrorsEndIt) {
  codecV1 c;
  plainSink sink(inj);
  ASSERT_FALSE(c.writeAck(*viewer, 3));
  // The input frame breaks off before its payload is complete. That gives ErrUnexpectedEOF, while
  // an end between two messages gives ErrEOF, so callers can tell a cut stream from an orderly
  // close.
  const uint8_t partial[] = {proto::TypeInput, 21, 0, 0, 0, 1, 2};
  ASSERT_FALSE(viewer->Write(partial));
  Error err = read(c, sink);
  EXPECT_TRUE(Is(err, ErrUnexpectedEOF)) << err.message();
  EXPECT_EQ(acked.load(), 3u);
  EXPECT_EQ(activity, 0);
}

// A receipt's status says why an input failed (version 2 carries it).
TEST(StatusOf, NamesTheReason) {
  EXPECT_EQ(StatusOf(Error()), proto::StatusApplied);
  // An error that matches none of the known reasons falls back to the general failure status.
  EXPECT_EQ(StatusOf(Error("inject: SendInput failed")), proto::StatusFailed);
  // The reason is found through the wrapped error, not the message, so an injector may word its
  // text freely as long as it wraps ErrNoKey.
  EXPECT_EQ(StatusOf(Error::Wrapped("inject: the keyboard has no key for F24", input::ErrNoKey)), proto::StatusNoKey);
  EXPECT_EQ(StatusOf(ErrInputNotActive), proto::StatusNotActive);
  EXPECT_EQ(StatusOf(ErrKeyBlocked), proto::StatusBlocked);
  EXPECT_EQ(StatusOf(ErrTooManyHeld), proto::StatusTooManyHeld);
  EXPECT_EQ(StatusOf(ErrCannotType), proto::StatusCannotType);
}

}  // namespace
}  // namespace vl::remote

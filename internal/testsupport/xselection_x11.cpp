/*
 * Plays a second X client for the clipboard, as owner and as reader. The owner's connection is
 * shared by a serving thread and by Own, both under mu; the reader's connection has no lock and
 * belongs to the caller. A text above the set size is first announced with an INCR property; then
 * each deletion of that property by the requestor draws out the next piece, until an empty one
 * ends the transfer. Read follows the same protocol from the other end.
 */
#include "testsupport/xselection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace vl::testsupport {

struct XSelection::impl {
  // The serving side: its connection is used under mu, by the task and by Own.
  ::Display* own = nullptr;
  Window ownWin = None;
  // Guards the text, how, the transfers and the counters too, since Own replaces the text while
  // the thread may be serving.
  std::mutex mu;
  std::string text;
  Serve how;
  int answered = 0;
  int piecesDone = 0;
  // One transfer in pieces: w and prop identify it when a deletion is reported, and off counts the
  // bytes already sent.
  struct transfer {
    Window w;
    Atom prop, type;
    size_t off;
  };
  std::vector<transfer> transfers;
  // An eventfd that ends the loop's poll, both for stopping and for events that Own has already
  // drawn into Xlib's queue.
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::thread task;

  // The reading side: the caller's alone.
  ::Display* rd = nullptr;
  Window rdWin = None;

  Atom atom(::Display* d, const char* name) { return XInternAtom(d, name, False); }

  // Every call that may take in events (XPending, a round trip by Own) is
  // followed by a look at the queue before the next poll: an event taken in
  // meanwhile would otherwise wait for the one after it.
  void serveLoop() {
    const int fd = ConnectionNumber(own);
    for (;;) {
      {
        // Held while the queue is drained but not during the poll, so Own can get in while the
        // thread sleeps.
        std::lock_guard lk(mu);
        // On an empty queue XPending also flushes the output buffer, so the last check sends the
        // answers written in this loop.
        while (XPending(own) > 0) {
          XEvent ev;
          XNextEvent(own, &ev);
          if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
          // Writing a piece raises a PropertyNotify as well; only a deletion means that the
          // requestor has taken the last one.
          if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) next(ev.xproperty);
        }
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) {
        // The read resets the eventfd's counter; otherwise poll would return at once from then on.
        // Several wakes may merge into one, which is enough because the whole queue is drained
        // next.
        uint64_t n = 0;
        (void)!::read(wake, &n, sizeof n);
        if (stopping.load()) return;
      }
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    if (!how.answer) return;
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    // None is the protocol's refusal, and it stays unless a branch below has written the property.
    n.property = None;
    const Atom targets = atom(own, "TARGETS");
    std::vector<Atom> offered;
    for (const auto& t : how.targets) offered.push_back(atom(own, t.c_str()));
    if (r.target == targets) {
      // Xlib takes format 32 data as an array of long, even where a long has 64 bits.
      std::vector<long> list{static_cast<long>(targets)};
      for (Atom a : offered) list.push_back(static_cast<long>(a));
      XChangeProperty(own, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      n.property = r.property;
    } else if (std::find(offered.begin(), offered.end(), r.target) != offered.end()) {
      if (how.incrAbove > 0 && text.size() > how.incrAbove) {
        // The window is another client's, so its property changes must be asked for. This comes
        // before the property is written, so that the deletion that starts the pieces cannot be
        // missed.
        XSelectInput(own, r.requestor, PropertyChangeMask);
        const long size = static_cast<long>(text.size());
        XChangeProperty(own, r.requestor, r.property, atom(own, "INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({r.requestor, r.property, r.target, 0});
      } else {
        XChangeProperty(own, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      }
      n.property = r.property;
    }
    XSendEvent(own, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    // Refusals count as answers too.
    answered++;
  }

  void next(const XPropertyEvent& e) {
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->w != e.window || it->prop != e.atom) continue;
      // With incrAbove 4 and a text of 10 bytes, successive deletions bring pieces of 4, 4, 2 and
      // 0 bytes; the empty one tells the reader that the text is complete.
      const size_t n = std::min(how.incrAbove, text.size() - it->off);
      XChangeProperty(own, it->w, it->prop, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + it->off), static_cast<int>(n));
      it->off += n;
      if (n == 0) {
        transfers.erase(it);
        piecesDone++;
      }
      return;
    }
  }

  // The next event of the reading window that pred takes, within the deadline.
  bool waitFor(TimePoint until, const std::function<bool(XEvent&)>& pred, XEvent& out) {
    const int fd = ConnectionNumber(rd);
    for (;;) {
      // Events that pred declines are dropped, not kept for a later wait.
      while (XPending(rd) > 0) {
        XNextEvent(rd, &out);
        if (pred(out)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // Reads the property whole and deletes it.
  bool take(Atom prop, Atom& type, std::string& bytes, int& format) {
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in units of 4 bytes, so up to 64 MiB are read. True deletes the property after
    // the read, which during an INCR transfer asks the owner for the next piece.
    if (XGetWindowProperty(rd, rdWin, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success) {
      return false;
    }
    if (format == 32) {
      // Each item arrives as a long and is cut to 32 bits, so two items always give 8 bytes.
      for (unsigned long i = 0; i < n; i++) {
        const uint32_t v = static_cast<uint32_t>(reinterpret_cast<long*>(data)[i]);
        bytes.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else if (data) {
      bytes.append(reinterpret_cast<const char*>(data), n * static_cast<unsigned long>(format / 8));
    }
    if (data) XFree(data);
    return true;
  }
};

XSelection::XSelection(std::unique_ptr<impl> p) : p_(std::move(p)) {}

Result<std::unique_ptr<XSelection>> XSelection::Open(const std::string& display) {
  auto p = std::make_unique<impl>();
  p->own = XOpenDisplay(display.c_str());
  p->rd = XOpenDisplay(display.c_str());
  if (!p->own || !p->rd) return Errorf("testsupport: cannot open X display {}", display);
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  p->ownWin = XCreateWindow(p->own, DefaultRootWindow(p->own), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &a);
  p->rdWin = XCreateWindow(p->rd, DefaultRootWindow(p->rd), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                           CopyFromParent, CWEventMask, &a);
  XSync(p->own, False);
  XSync(p->rd, False);
  p->wake = ::eventfd(0, EFD_CLOEXEC);
  // The pointer stays good when p moves into the XSelection, since the impl itself does not move;
  // the destructor joins the thread before the impl is freed.
  impl* raw = p.get();
  p->task = std::thread([raw] { raw->serveLoop(); });
  return std::unique_ptr<XSelection>(new XSelection(std::move(p)));
}

XSelection::~XSelection() {
  if (p_->task.joinable()) {
    // Set before the wake, so the thread sees it after its read. The displays are closed only
    // after the join, as the thread uses one of them.
    p_->stopping.store(true);
    const uint64_t one = 1;
    (void)!::write(p_->wake, &one, sizeof one);
    p_->task.join();
  }
  if (p_->wake >= 0) ::close(p_->wake);
  if (p_->own) XCloseDisplay(p_->own);
  if (p_->rd) XCloseDisplay(p_->rd);
}

Error XSelection::Own(std::string text, Serve how) {
  std::lock_guard lk(p_->mu);
  p_->text = std::move(text);
  p_->how = std::move(how);
  // Offsets into the old text mean nothing in the new one, so transfers under way are abandoned.
  p_->transfers.clear();
  const Atom clip = p_->atom(p_->own, "CLIPBOARD");
  XSetSelectionOwner(p_->own, clip, p_->ownWin, CurrentTime);
  // The round trip confirms the claim, but it may also pull events off the socket, where the
  // thread's poll can no longer see them; hence the wake below.
  const bool owned = XGetSelectionOwner(p_->own, clip) == p_->ownWin;
  const uint64_t one = 1;
  (void)!::write(p_->wake, &one, sizeof one);
  if (!owned) return Error("testsupport: could not own the CLIPBOARD");
  return Error();
}

Result<XSelection::Converted> XSelection::Read(const std::string& target, Duration timeout) {
  impl& p = *p_;
  // One deadline covers the answer and all its pieces, not each step anew.
  const TimePoint until = Clock::now() + timeout;
  const Atom clip = p.atom(p.rd, "CLIPBOARD");
  const Atom prop = p.atom(p.rd, "VL_TEST_SELECTION");
  const Atom incr = p.atom(p.rd, "INCR");
  XDeleteProperty(p.rd, p.rdWin, prop);
  XConvertSelection(p.rd, clip, p.atom(p.rd, target.c_str()), prop, p.rdWin, CurrentTime);
  XFlush(p.rd);
  XEvent ev;
  if (!p.waitFor(until, [&](XEvent& e) { return e.type == SelectionNotify && e.xselection.selection == clip; },
                 ev)) {
    return Error("testsupport: the clipboard's owner did not answer");
  }
  if (ev.xselection.property == None) return Errorf("testsupport: the owner refused {}", target);
  Converted c;
  Atom type = None;
  int format = 0;
  std::string first;
  if (!p.take(prop, type, first, format)) return Error("testsupport: the answer could not be read");
  if (type != incr) {
    char* name = XGetAtomName(p.rd, type);
    c.type = name ? name : "";
    if (name) XFree(name);
    c.bytes = std::move(first);
    return c;
  }
  c.incr = true;
  // An owner that writes its announcement before notifying has that property event dropped by the
  // first wait, so the new values seen here are pieces.
  for (;;) {
    if (!p.waitFor(until,
                   [&](XEvent& e) {
                     return e.type == PropertyNotify && e.xproperty.atom == prop &&
                            e.xproperty.state == PropertyNewValue;
                   },
                   ev)) {
      return Error("testsupport: a piece did not come");
    }
    std::string piece;
    if (!p.take(prop, type, piece, format)) return Error("testsupport: a piece could not be read");

    if (piece.empty()) break;
    c.bytes += piece;
  }
  char* name = XGetAtomName(p.rd, type);
  c.type = name ? name : "";
  if (name) XFree(name);
  return c;
}

int XSelection::Answered() {
  std::lock_guard lk(p_->mu);
  return p_->answered;
}

int XSelection::PiecesDone() {
  std::lock_guard lk(p_->mu);
  return p_->piecesDone;
}

}  // namespace vl::testsupport

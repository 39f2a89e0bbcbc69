#include "clipboard/xclipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "base/xtrap.h"

namespace vl::clipboard {
namespace {

// Requestors served in pieces at once; a requestor that stops asking for the next
// piece (it went away) is dropped when a newer one needs its place.
constexpr size_t maxOutgoing = 8;

// A property's value as one read found it.
struct propValue {
  Atom type = None;
  int format = 0;
  std::string bytes;  // up to the limit the reader gave
  size_t size = 0;    // the whole value's size in bytes
  bool ok = false;    // the property was there and could be read
};

// A text handed out in pieces to one requestor: the next piece goes once it has
// deleted the property that held the last one.
struct outgoing {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> data;
  size_t off = 0;
};

// What the desktop's clipboard is being read for: a conversion asked of the owner
// that announced itself at time, of target, perhaps coming in pieces.
struct reading {
  bool active = false;
  Time time = CurrentTime;
  Atom target = None;
  bool incr = false;
  bool over = false;  // longer than MaxText: read to its end and dropped
  size_t seen = 0;
  std::string buf;
};

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) AppendUTF8(out, c);
  return out;
}

// Characters outside Latin-1 become '?': what a client asking for STRING can show.
std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      cp = '?';
      n = 1;
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += n;
  }
  return out;
}

class xClipboard final : public Clipboard {
 public:
  ~xClipboard() override {
    Close();
    if (wake_ >= 0) ::close(wake_);
  }

  static Result<std::shared_ptr<xClipboard>> open(const XOptions& o);

  Error Set(std::string text) override {
    if (Error err = Check(text)) return err;
    {
      std::lock_guard lk(mu_);
      if (closed_) return ErrClosed;
      pending_ = std::move(text);
    }
    poke();
    return Error();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    poke();
    // A round trip that a frozen server never answers would hold the task, and
    // with it the host's stop: cut the connection first, so it returns.
    if (dpy_ && task_.joinable()) xtrap::Sever(fd_);
    if (task_.joinable()) task_.join();
    silence();
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }

 private:
  xClipboard() = default;
  void poke() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void run();
  void handle(XEvent& ev);
  void takeOwnership(Time t);
  void ownerChanged(Window owner, Time t);
  void converted(const XSelectionEvent& ev);
  void piece();
  void finish();
  void answer(const XSelectionRequestEvent& req);
  bool serve(const XSelectionRequestEvent& req, Atom property);
  void nextPiece(const XPropertyEvent& ev);
  void askTimestamp();
  propValue readProperty(Window w, Atom prop, size_t limit);
  Error lostError() const {
    return Errorf("clipboard: the connection to the X display {} is broken; the clipboard is no longer shared",
                  display_);
  }

  // Set by open, then the task's alone.
  ::Display* dpy_ = nullptr;
  std::string display_;
  Window win_ = None;
  int fixesEvent_ = 0;
  size_t incrAbove_ = 0;
  Atom clipboard_ = None, utf8_ = None, text_ = None, targets_ = None, incr_ = None, timestamp_ = None,
       prop_ = None, stamp_ = None;
  std::atomic<bool> lost_{false};
  int wake_ = -1;
  int fd_ = -1;  // the connection's socket, for Close to cut

  // The task's own.
  std::optional<std::string> toOwn_;  // waits for a timestamp to be owned with
  std::shared_ptr<const std::string> owned_;  // served while we own the selection
  Time ownedAt_ = CurrentTime;
  reading in_;
  std::deque<outgoing> out_;

  std::mutex mu_;
  std::optional<std::string> pending_;  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  std::thread task_;
};

Result<std::shared_ptr<xClipboard>> xClipboard::open(const XOptions& o) {
  std::shared_ptr<xClipboard> c(new xClipboard);
  std::string name = o.Display;
  if (name.empty()) {
    const char* d = std::getenv("DISPLAY");
    name = d ? d : "";
  }
  if (name.empty()) return Error("clipboard: DISPLAY is not set, so there is no X clipboard to share");
  c->display_ = name;
  c->dpy_ = XOpenDisplay(name.c_str());
  if (!c->dpy_) return Errorf("clipboard: cannot open the X display {}", Quote(name));
  ::Display* d = c->dpy_;
  xtrap::Survive(d, &c->lost_);
  int errBase = 0;
  if (!XFixesQueryExtension(d, &c->fixesEvent_, &errBase)) {
    return Errorf("clipboard: the X display {} has no XFixes extension, which watching the clipboard needs",
                  Quote(name));
  }
  c->clipboard_ = XInternAtom(d, "CLIPBOARD", False);
  c->utf8_ = XInternAtom(d, "UTF8_STRING", False);
  c->text_ = XInternAtom(d, "TEXT", False);
  c->targets_ = XInternAtom(d, "TARGETS", False);
  c->incr_ = XInternAtom(d, "INCR", False);
  c->timestamp_ = XInternAtom(d, "TIMESTAMP", False);
  c->prop_ = XInternAtom(d, "VL_CLIPBOARD", False);
  c->stamp_ = XInternAtom(d, "VL_CLIPBOARD_TIME", False);

  long maxReq = XExtendedMaxRequestSize(d);
  if (maxReq <= 0) maxReq = XMaxRequestSize(d);
  // Room for the request's own header within the largest request.
  const size_t oneRequest = static_cast<size_t>(maxReq) * 4 - 1024;
  c->incrAbove_ = o.IncrAbove > 0 ? o.IncrAbove : std::min<size_t>(oneRequest, 256u << 10);

  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  c->win_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &a);
  XFixesSelectSelectionInput(d, c->win_, c->clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  if (c->lost_.load()) return c->lostError();
  c->fd_ = ConnectionNumber(d);
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_ < 0) return Errorf("clipboard: eventfd: {}", std::strerror(errno));
  try {
    c->task_ = std::thread([p = c.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return Errorf("clipboard: cannot start the task that serves the X clipboard: {}", e.what());
  }
  return c;
}

// Reads what the server sends and what Set asks for until Close. Nothing here waits
// on a timer: a reading that stalls is replaced by the next owner's.
void xClipboard::run() {
  xtrap::Trap trap;  // routes this task's X errors away from the process-wide default
  const int fd = ConnectionNumber(dpy_);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (pending_) {
        toOwn_ = std::move(*pending_);
        pending_.reset();
        askTimestamp();
      }
    }
    // XPending sends what is queued and takes in what has come; nothing may touch
    // the connection between its last answer and the poll, or an event read in
    // meanwhile would wait in Xlib's queue for the next one to arrive.
    while (!lost_.load() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
    if (lost_.load()) {
      // Close cuts the connection on purpose: nothing to report then.
      std::unique_lock lk(mu_);
      if (closed_) return;
      lk.unlock();
      report(lostError());
      return;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (p[1].revents & POLLIN) {
      uint64_t n = 0;
      (void)!::read(wake_, &n, sizeof n);
    }
  }
}

// A zero-length append to a property of our own window: the server's answer (a
// PropertyNotify) carries the time the selection is then owned from, as the
// conventions ask instead of CurrentTime.
void xClipboard::askTimestamp() {
  XChangeProperty(dpy_, win_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
}

void xClipboard::handle(XEvent& ev) {
  if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (n.selection == clipboard_) ownerChanged(n.owner, n.selection_timestamp);
    return;
  }
  switch (ev.type) {
    case PropertyNotify:
      if (ev.xproperty.window == win_) {
        if (ev.xproperty.atom == stamp_ && ev.xproperty.state == PropertyNewValue && toOwn_) {
          takeOwnership(ev.xproperty.time);
        } else if (ev.xproperty.atom == prop_ && ev.xproperty.state == PropertyNewValue && in_.active && in_.incr) {
          piece();
        }
      } else if (ev.xproperty.state == PropertyDelete) {
        nextPiece(ev.xproperty);
      }
      break;
    case SelectionNotify:
      converted(ev.xselection);
      break;
    case SelectionRequest:
      answer(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard_) owned_.reset();
      break;
    default:
      break;
  }
}

void xClipboard::takeOwnership(Time t) {
  auto text = std::make_shared<const std::string>(std::move(*toOwn_));
  toOwn_.reset();
  XSetSelectionOwner(dpy_, clipboard_, win_, t);
  if (XGetSelectionOwner(dpy_, clipboard_) != win_) {
    report(Error("clipboard: the X server did not let this host own the clipboard"));
    return;
  }
  owned_ = text;
  ownedAt_ = t;
  // Our own text is known whole: no reading of it follows our own notification.
  in_ = reading{};
  publish(*text);
}

void xClipboard::ownerChanged(Window owner, Time t) {
  if (owner == win_) return;  // what takeOwnership did
  owned_.reset();
  in_ = reading{};
  if (owner == None) return;  // the owner went away: nobody holds a text
  in_.active = true;
  in_.time = t;
  in_.target = utf8_;
  XDeleteProperty(dpy_, win_, prop_);
  XConvertSelection(dpy_, clipboard_, utf8_, prop_, win_, t);
}

void xClipboard::converted(const XSelectionEvent& ev) {
  if (!in_.active || ev.requestor != win_ || ev.selection != clipboard_ || ev.time != in_.time) return;
  if (ev.property == None) {
    // An owner without UTF8_STRING may still give Latin-1.
    if (in_.target == utf8_) {
      in_.target = XA_STRING;
      XConvertSelection(dpy_, clipboard_, XA_STRING, prop_, win_, in_.time);
      return;
    }
    in_ = reading{};
    return;
  }
  propValue v = readProperty(win_, prop_, MaxText + 1);
  if (!v.ok) {
    in_ = reading{};
    return;
  }
  if (v.type == incr_) {
    // The deletion just made tells the owner to start; its size is a lower bound.
    in_.incr = true;
    if (v.bytes.size() >= 4) {
      uint32_t lower = 0;
      std::memcpy(&lower, v.bytes.data(), 4);
      in_.over = lower > MaxText;
    }
    return;
  }
  in_.seen = v.size;
  in_.over = v.size > MaxText;
  in_.buf = std::move(v.bytes);
  if (v.type != utf8_ && v.type != XA_STRING) {
    in_ = reading{};
    return;
  }
  in_.target = v.type;
  finish();
}

// One piece of an incremental transfer; the empty one ends it.
void xClipboard::piece() {
  propValue v = readProperty(win_, prop_, in_.over ? 0 : MaxText + 1 - in_.buf.size());
  if (!v.ok) return;
  if (v.size == 0) {
    if (v.type == utf8_ || v.type == XA_STRING) in_.target = v.type;
    finish();
    return;
  }
  in_.seen += v.size;
  if (v.type == utf8_ || v.type == XA_STRING) in_.target = v.type;
  if (in_.over || in_.seen > MaxText) {
    in_.over = true;
    in_.buf.clear();
    in_.buf.shrink_to_fit();
    return;
  }
  in_.buf += v.bytes;
}

void xClipboard::finish() {
  reading r = std::move(in_);
  in_ = reading{};
  if (r.over) {
    report(Error::Wrapped(fmt::format("clipboard: the text copied on this desktop ({} bytes or more) is over the "
                                      "1 MiB limit; it is not shared",
                                      r.seen),
                          ErrTooLarge));
    return;
  }
  std::string text = r.target == XA_STRING ? latin1ToUTF8(r.buf) : std::move(r.buf);
  // Some programs count the C string's terminator in.
  while (!text.empty() && text.back() == '\0') text.pop_back();
  text = ToLF(text);
  Error err = Check(text);
  if (Is(err, ErrEmpty)) return;
  if (Is(err, ErrTooLarge)) {
    report(Error::Wrapped(fmt::format("clipboard: the text copied on this desktop is over the 1 MiB limit "
                                      "({} bytes); it is not shared",
                                      text.size()),
                          ErrTooLarge));
    return;
  }
  if (err) {
    report(Error::Wrapped("clipboard: the text copied on this desktop is not shared: " + err.message(), err));
    return;
  }
  publish(text);
}

// Reads a whole property and deletes it, keeping at most limit bytes of it (the
// rest is read past, so that the property goes all the same).
propValue xClipboard::readProperty(Window w, Atom prop, size_t limit) {
  propValue v;
  long offset = 0;  // in 32-bit units, as the request counts
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const long chunk = 64 << 10;  // units per request
    if (XGetWindowProperty(dpy_, w, prop, offset, chunk, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success) {
      return v;
    }
    if (type == None) {
      if (data) XFree(data);
      return v;
    }
    // What the server holds: format / 8 bytes an item. 32-bit items arrive here as
    // longs; what crosses is 8-bit text, or the one size of an INCR.
    const size_t bytes = n * static_cast<size_t>(format / 8);
    if (format == 32) {
      for (unsigned long i = 0; i < n; i++) {
        const uint32_t item = static_cast<uint32_t>(reinterpret_cast<long*>(data)[i]);
        if (v.bytes.size() + 4 <= limit) v.bytes.append(reinterpret_cast<const char*>(&item), 4);
      }
      v.size += n * 4;
    } else {
      const size_t keep = v.bytes.size() < limit ? std::min(bytes, limit - v.bytes.size()) : 0;
      v.bytes.append(reinterpret_cast<const char*>(data), keep);
      v.size += bytes;
    }
    v.type = type;
    v.format = format;
    if (data) XFree(data);
    if (after == 0) break;
    offset += static_cast<long>(bytes / 4);
  }
  XDeleteProperty(dpy_, w, prop);
  v.ok = true;
  return v;
}

void xClipboard::answer(const XSelectionRequestEvent& req) {
  XSelectionEvent n{};
  n.type = SelectionNotify;
  n.display = req.display;
  n.requestor = req.requestor;
  n.selection = req.selection;
  n.target = req.target;
  n.time = req.time;
  n.property = None;
  // Clients from before the conventions name no property: the target stands in.
  const Atom property = req.property == None ? req.target : req.property;
  const bool ours = owned_ && req.selection == clipboard_ &&
                    (req.time == CurrentTime || req.time >= ownedAt_);
  xtrap::Trap trap;
  if (ours && serve(req, property)) n.property = property;
  XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
  // A requestor that is gone by now leaves an error behind and nothing else.
  (void)trap.Sync(dpy_);
}

bool xClipboard::serve(const XSelectionRequestEvent& req, Atom property) {
  if (req.target == targets_) {
    const long atoms[] = {static_cast<long>(targets_), static_cast<long>(timestamp_), static_cast<long>(utf8_),
                          static_cast<long>(text_), static_cast<long>(XA_STRING)};
    XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms), 5);
    return true;
  }
  if (req.target == timestamp_) {
    const long t = static_cast<long>(ownedAt_);
    XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    return true;
  }
  std::shared_ptr<const std::string> data;
  Atom type = None;
  if (req.target == utf8_ || req.target == text_) {
    data = owned_;
    type = utf8_;
  } else if (req.target == XA_STRING) {
    data = std::make_shared<const std::string>(utf8ToLatin1(*owned_));
    type = XA_STRING;
  } else {
    return false;  // MULTIPLE and everything else: refused
  }
  if (data->size() <= incrAbove_) {
    XChangeProperty(dpy_, req.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
    return true;
  }
  // In pieces: the requestor deletes the INCR property to ask for the first.
  if (out_.size() >= maxOutgoing) out_.pop_front();
  XSelectInput(dpy_, req.requestor, PropertyChangeMask);
  const long size = static_cast<long>(data->size());
  XChangeProperty(dpy_, req.requestor, property, incr_, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  out_.push_back(outgoing{req.requestor, property, type, std::move(data), 0});
  return true;
}

void xClipboard::nextPiece(const XPropertyEvent& ev) {
  auto it = std::find_if(out_.begin(), out_.end(), [&](const outgoing& o) {
    return o.requestor == ev.window && o.property == ev.atom;
  });
  if (it == out_.end()) return;
  xtrap::Trap trap;
  const size_t n = std::min(incrAbove_, it->data->size() - it->off);
  XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->off), static_cast<int>(n));
  it->off += n;
  // The empty piece after the last one ends the transfer; a requestor that has
  // gone ends it too.
  if (n == 0 || trap.Sync(dpy_) != 0) {
    const Window w = it->requestor;
    out_.erase(it);
    if (std::none_of(out_.begin(), out_.end(), [&](const outgoing& o) { return o.requestor == w; })) {
      XSelectInput(dpy_, w, NoEventMask);
    }
    (void)trap.Sync(dpy_);
  }
}

}  // namespace

Result<std::shared_ptr<Clipboard>> OpenX(const XOptions& o) {
  auto c = xClipboard::open(o);
  if (!c) return c.error();
  return std::shared_ptr<Clipboard>(std::move(*c));
}

}  // namespace vl::clipboard

// Another X client's side of the CLIPBOARD selection, for tests: it owns the
// selection with a text and answers requests for it from a task of its own (in
// pieces, the INCR way, when told), and it asks the owner for a text and reads the
// answer, pieces and all. Written apart from the product's own clipboard, so each
// checks the other. Two connections: one the serving task's, one the caller's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vl::testsupport {

class XSelection {
 public:
  struct Serve {
    // Targets offered besides TARGETS; their data is the text's bytes as given.
    std::vector<std::string> targets = {"UTF8_STRING"};
    // Texts longer than this go in pieces of this size; 0: whole.
    size_t incrAbove = 0;
    // False: requests go unanswered, as from an owner that hangs.
    bool answer = true;
  };
  struct Converted {
    std::string type;   // the name of the property's type
    std::string bytes;  // the pieces joined
    bool incr = false;  // it came in pieces
  };

  static Result<std::unique_ptr<XSelection>> Open(const std::string& display);
  ~XSelection();
  XSelection(const XSelection&) = delete;
  XSelection& operator=(const XSelection&) = delete;

  // Takes the CLIPBOARD selection with text; served until another client takes it.
  Error Own(std::string text, Serve how);
  Error Own(std::string text) { return Own(std::move(text), Serve{}); }
  // Asks the selection's owner for target and reads its answer; an error when it
  // refuses or nothing comes within timeout.
  Result<Converted> Read(const std::string& target,
                         Duration timeout = std::chrono::seconds(10));
  // Requests answered so far, and transfers in pieces finished.
  int Answered();
  int PiecesDone();

 private:
  struct impl;
  explicit XSelection(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace vl::testsupport

#include "platform/pairing_question.h"

#include "common/text.h"

#include <cassert>

#include <unistd.h>

namespace kestrova {

namespace {
PairingQuestion* installed = nullptr;
}

PairingQuestion::PairingQuestion(MainLoop& loop, std::unique_ptr<PairingPanel> panel, std::string mac)
    : loop_(loop), panel_(std::move(panel)), mac_(std::move(mac)) {}

PairingQuestion::~PairingQuestion() { finish(false); }

std::string PairQuestion::headline() const {
  const char* device = kind == PairAsker::Kind::browser ? "the web browser" : "the watch";
  return std::string("Allow ") + device + " \u201C" + watch + "\u201D to control your DAW on this computer?";
}

std::string PairQuestion::origin() const {
  std::string text = address.empty() ? std::string("Through the internet relay") : "From " + address;
  if (!code.empty()) text += ", showing the code " + code;
  return text + ".";
}

std::string PairQuestion::hint() const {
  const std::string device = kind == PairAsker::Kind::browser ? "a browser" : "a watch";
  if (code.empty()) return "Only allow " + device + " that's yours.";
  return "Only allow " + device + " that's yours, and only if it shows the code " + code + ".";
}

void PairingQuestion::askToPair(PairAsker asker, Done done) {
  finish(false);
  const std::uint64_t id = ++current_;
  done_ = done ? std::move(done) : Done([](bool) {});
  // Both the person's answer and the time limit name the question they belong to, so that neither can end a
  // later one.
  loop_.after(timeLimit, lifetime_.guard([this, id] { answer(id, false); }));
  shownAt_ = loop_.now();
  const std::weak_ptr<const int> alive = lifetime_.token();
  PairQuestion question{printableName(asker.name),
                        mac_,
                        asker.kind,
                        printableName(asker.address),
                        printableName(asker.code),
                        lifetime_.guard([this, id](bool ok) { answer(id, ok); }),
                        [this, alive] { return !alive.expired() && loop_.now() - shownAt_ >= keyDelay; }};
  panel_->show(std::move(question));
}

void PairingQuestion::answer(std::uint64_t id, bool ok) {
  if (id == current_) finish(ok);
}

void PairingQuestion::finish(bool ok) {
  if (!done_) return;
  Done done = std::move(done_);
  done_ = nullptr;
  panel_->close();
  // Last: the callback may well ask the next question.
  done(ok);
}

std::string PairingQuestion::computerName() {
  // POSIX limits host names to 255 bytes; the last byte stays the terminating zero.
  char name[256 + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "Mac";
}

std::string PairingQuestion::printableName(const std::string& text) {
  const std::u32string decoded = utf8Decode(text);
  std::string out;
  for (std::size_t i = 0; i < decoded.size() && i < longestName; ++i) {
    const char32_t c = decoded[i];
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||  // controls, breaks
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);          // direction overrides
    appendUtf8(out, control ? U'\uFFFD' : c);
  }
  if (decoded.size() > longestName) appendUtf8(out, U'\u2026');
  return out;
}

PairingQuestion& PairingQuestion::shared() {
  // Where the question is asked (a window, a terminal) is the OS's choice, made by the program's assembly.
  assert(installed && "PairingQuestion::install must run first");
  return *installed;
}

void PairingQuestion::install(PairingQuestion* question) { installed = question; }

}  // namespace kestrova

#include "platform/linux/terminal_pairing_question.h"

#include "common/text.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace kestrova {

namespace {

constexpr std::size_t longestLine = 256;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// One question on the terminal: a thread waits for a line (or for being told to stop) and posts the answer.
struct TerminalPairingPanel::Reader {
  int tty = -1;
  int wake = -1;
  std::atomic<bool> answered{false};
  std::thread thread;

  ~Reader() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) ::close(wake);
    if (tty >= 0) ::close(tty);
  }

  void run(MainLoop& loop, std::function<void(bool)> answer) {
    std::string line;
    bool ok = false;
    for (;;) {
      pollfd fds[2] = {{tty, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // the question ended elsewhere
      if (fds[0].revents == 0) continue;
      char buffer[128];
      ssize_t n = ::read(tty, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // end of input or the terminal went away: not allowed
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      auto end = chunk.find('\n');
      line.append(chunk.substr(0, std::min(end, longestLine - std::min(line.size(), longestLine))));
      if (end != std::string_view::npos) {
        ok = isYes(line);
        break;
      }
    }
    answered = true;
    loop.post([answer = std::move(answer), ok] { answer(ok); });
  }
};

TerminalPairingPanel::TerminalPairingPanel(MainLoop& loop, std::string ttyPath)
    : loop_(loop), ttyPath_(std::move(ttyPath)) {}

TerminalPairingPanel::~TerminalPairingPanel() { reader_.reset(); }

void TerminalPairingPanel::show(PairQuestion question) {
  reader_.reset();
  auto reader = std::make_unique<Reader>();
  reader->tty = ::open(ttyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (reader->tty < 0 || !::isatty(reader->tty)) {
    question.answer(false);
    return;
  }
  // A program in the background of a shell would be stopped for reading its terminal; nobody is there to answer.
  pid_t foreground = ::tcgetpgrp(reader->tty);
  if (foreground != -1 && foreground != ::getpgrp()) {
    question.answer(false);
    return;
  }
  reader->wake = ::eventfd(0, EFD_CLOEXEC);
  if (reader->wake < 0) {
    question.answer(false);
    return;
  }
  // Typing done before the question appeared must not answer it.
  ::tcflush(reader->tty, TCIFLUSH);
  writeAll(reader->tty, prompt(question));
  Reader* raw = reader.get();
  reader->thread = std::thread(
      [raw, &loop = loop_, answer = std::move(question.answer)]() mutable { raw->run(loop, std::move(answer)); });
  reader_ = std::move(reader);
}

void TerminalPairingPanel::close() {
  if (!reader_) return;
  std::unique_ptr<Reader> reader = std::move(reader_);
  bool fromTerminal = false;
  {
    // Stop the thread first, so that it no longer reads the terminal.
    if (reader->thread.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(reader->wake, &one, sizeof one);
      reader->thread.join();
    }
    fromTerminal = reader->answered;
  }
  // The terminal is ours to close only once the thread that reads it has ended.
  const int tty = reader->tty;
  reader->tty = -1;
  if (!fromTerminal) writeAll(tty, "\nNo answer: not allowed.\n");
  ::close(tty);
}

std::string TerminalPairingPanel::prompt(const PairQuestion& question) {
  return "\nKestrova Link\n" + question.headline() + "\n" + question.origin() + "\n" + question.hint() +
         "\nAllow? [y/N] ";
}

std::string TerminalPairingPanel::prompt(const std::string& watch) {
  PairQuestion question;
  question.watch = printable(watch);
  return prompt(question);
}

bool TerminalPairingPanel::isYes(const std::string& line) {
  std::string text = line;
  while (!text.empty() && text.back() == '\r') text.pop_back();
  std::string answer = lowerCase(trimSpace(text));
  return answer == "y" || answer == "yes";
}

std::string TerminalPairingPanel::printable(const std::string& text) { return PairingQuestion::printableName(text); }

}  // namespace kestrova

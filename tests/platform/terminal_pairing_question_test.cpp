/*
 * Runs the terminal form of the pairing question on a pseudo-terminal: the panel gets the slave's
 * path, while the test plays the person on the master side, typing and reading the screen. Typed
 * answers are read on another thread and handed to the loop, so a test must run the loop before it
 * can see one. The cases cover which words count as yes, a question ended by the time limit, input
 * typed too early, a missing terminal, and names that carry control characters.
 */
#include "platform/linux/terminal_pairing_question.h"
#include "sim/sim_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

using namespace kestrova;

namespace {

// A pseudo-terminal stands in for the person's terminal: the test types on the master side.
struct TerminalFixture : ::testing::Test {
  int master = -1;
  // Held open for the whole test: on Linux, reading the master fails once no slave is open, and
  // screen() would then miss text.
  int slave = -1;
  std::string slavePath;
  SimLoop loop;
  std::optional<bool> got;
  int answers = 0;
  std::unique_ptr<PairingQuestion> question;

  void SetUp() override {
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    slavePath = name;
    question = std::make_unique<PairingQuestion>(loop, std::make_unique<TerminalPairingPanel>(loop, slavePath), "Box");
  }
  void TearDown() override {
    // The question goes first, while the terminal its panel uses still exists.
    question.reset();
    ::close(slave);
    ::close(master);
  }

  void ask(const std::string& watch) {
    question->askToPair(watch, [this](bool ok) {
      got = ok;
      ++answers;
    });
  }
  void type(const std::string& text) { ASSERT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size())); }

  // Everything the program wrote to the terminal so far (the terminal echoes what was typed, too).
  std::string screen() {
    std::string out;
    for (;;) {
      pollfd fd{master, POLLIN, 0};
      // 200 ms of silence counts as the end of the output. What is returned has been consumed, so
      // the next call sees only newer text.
      if (::poll(&fd, 1, 200) <= 0) return out;
      char buffer[512];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, size_t(n));
    }
  }

  // The reader thread hands the answer to the loop; wait (boundedly) for that hand-over, then run it.
  void waitForAnswer() {
    // At most 500 waits of 10 ms, about five seconds. On a timeout `got` stays empty and the
    // caller's comparison fails.
    for (int i = 0; i < 500 && !got; ++i) {
      loop.runReady();
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace

TEST_F(TerminalFixture, AsksOnTheTerminalAndTakesOnlyAnExplicitYes) {
  struct Case {
    const char* typed;
    bool allowed;
  };
  // Case and surrounding blanks, the \r included, do not matter, but the whole line must be the
  // word, so "yes please" refuses. \x04 is Ctrl-D, which the terminal turns into end of input: no
  // line arrives, and that refuses too.
  const Case cases[] = {{"y\n", true}, {"Yes\n", true},         {"  YES \r\n", true}, {"n\n", false},
                        {"\n", false}, {"yes please\n", false}, {"\x04", false}};
  for (const auto& c : cases) {
    got.reset();
    ask("Wrist");
    EXPECT_NE(screen().find("Allow the watch \u201CWrist\u201D to control your DAW on this computer?"),
              std::string::npos);
    type(c.typed);
    waitForAnswer();
    EXPECT_EQ(got, std::optional<bool>(c.allowed)) << c.typed;
    EXPECT_FALSE(question->asking());
  }
}

TEST_F(TerminalFixture, AQuestionEndedElsewhereStopsReadingAndSaysSo) {
  ask("Wrist");
  // Takes the prompt off the screen, so that the later search sees only what is written after this
  // point.
  screen();
  loop.advance(60);
  EXPECT_EQ(got, std::optional<bool>(false));
  EXPECT_NE(screen().find("not allowed"), std::string::npos);

  // A later question works as the first did.
  got.reset();
  ask("Again");
  type("y\n");
  waitForAnswer();
  EXPECT_EQ(got, std::optional<bool>(true));
  EXPECT_EQ(answers, 2);
}

TEST_F(TerminalFixture, TypingDoneBeforeTheQuestionDoesNotAnswerIt) {
  type("y\n");
  pollfd fd{slave, POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 5000), 1);  // the line has reached the terminal's input
  // Asking has to discard the waiting "y"; otherwise it would be read first and allow the watch.
  ask("Wrist");
  type("n\n");
  waitForAnswer();
  EXPECT_EQ(got, std::optional<bool>(false));
}

TEST(TerminalPairingPanel, WithoutATerminalTheQuestionIsRefusedAtOnce) {
  // The first path cannot be opened; the second opens but is no terminal.
  for (const char* path : {"/nonexistent/tty", "/dev/null"}) {
    SimLoop loop;
    PairingQuestion question(loop, std::make_unique<TerminalPairingPanel>(loop, path), "Box");
    std::optional<bool> got;
    question.askToPair("Wrist", [&](bool ok) { got = ok; });
    EXPECT_EQ(got, std::optional<bool>(false)) << path;
    EXPECT_FALSE(question.asking());
  }
}

TEST(TerminalPairingPanel, TheWatchNameCannotSteerTheTerminal) {
  struct Case {
    std::string name, shown;
  };
  // \xC3 starts a two-byte character that \x28 cannot continue, so only the first byte is replaced
  // and "(" survives. \xC2\x9B is valid UTF-8 for one control character, so its two bytes become a
  // single U+FFFD.
  const Case cases[] = {
      {"Ann's \"Watch\" \xF0\x9F\x98\x80", "Ann's \"Watch\" \xF0\x9F\x98\x80"},  // quotes and emoji unchanged
      {"evil\x1b[2J\x1b]0;title\x07", "evil\uFFFD[2J\uFFFD]0;title\uFFFD"},      // escape sequences
      {"two\r\nlines", "two\uFFFD\uFFFDlines"},
      {"bad \xC3\x28", "bad \uFFFD("},                 // invalid UTF-8
      {"\u202Eright-to-left", "\uFFFDright-to-left"},  // direction override
      {"c1\xC2\x9B"
       "31m",
       "c1\uFFFD"
       "31m"},  // 8-bit control sequence introducer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalPairingPanel::printable(c.name), c.shown);
    // The prompt must carry the cleaned name, not the one that was sent.
    EXPECT_NE(TerminalPairingPanel::prompt(c.name).find("\u201C" + c.shown + "\u201D"), std::string::npos);
  }
  EXPECT_EQ(TerminalPairingPanel::printable(std::string(100000, 'w')), std::string(200, 'w') + "\u2026");
}

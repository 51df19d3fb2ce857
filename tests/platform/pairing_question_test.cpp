/*
 * Drives PairingQuestion with a simulated panel and clock to pin down its contract: one question
 * is open at a time and its callback gets one answer, be it from a button, the sixty-second limit,
 * a newer question or the destructor. The fixture hands the panel over to the question but keeps a
 * raw pointer, through which tests press buttons and read what is shown. Answers are recorded in
 * the order they arrive, so a duplicate or a wrong order shows up in the comparison. Later cases
 * check how names, addresses and codes are cleaned and worded.
 */
#include "platform/pairing_question.h"
#include "sim/sim_loop.h"
#include "sim/sim_pairing_question.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace kestrova;

namespace {

// Records every answer a question delivered.
struct Answers {
  std::vector<std::pair<std::string, bool>> got;
  PairingQuestion::Done to(std::string who) {
    // The name is copied into the callback but `this` is a bare pointer, so the record must
    // outlive any question that can still answer into it.
    return [this, who](bool ok) { got.emplace_back(who, ok); };
  }
};

struct PairingFixture : ::testing::Test {
  SimLoop loop;
  // Owned by `question`, so it dangles as soon as a test resets that.
  SimPairingPanel* panel = nullptr;
  std::unique_ptr<PairingQuestion> question;
  // Members die in reverse order, so this goes before `question`, whose destructor answers an open
  // question. A test must therefore end its last question itself, by an answer, the time limit or
  // finish().
  Answers answers;

  PairingFixture() {
    auto owned = std::make_unique<SimPairingPanel>();
    panel = owned.get();
    question = std::make_unique<PairingQuestion>(loop, std::move(owned), "Studio");
  }
  using Got = std::vector<std::pair<std::string, bool>>;
};

}  // namespace

TEST_F(PairingFixture, ThePersonsAnswerIsDeliveredOnceAndThePanelCloses) {
  for (bool allow : {true, false}) {
    answers.got.clear();
    question->askToPair("Wrist", answers.to("Wrist"));
    EXPECT_TRUE(question->asking());
    EXPECT_TRUE(panel->showing());
    EXPECT_EQ(panel->question().watch, "Wrist");
    EXPECT_EQ(panel->question().mac, "Studio");

    panel->press(allow);
    panel->press(!allow);  // a second press, or a late one, changes nothing
    EXPECT_EQ(answers.got, (Got{{"Wrist", allow}}));
    EXPECT_FALSE(question->asking());
    EXPECT_FALSE(panel->showing());
    // Runs well past the sixty-second limit: the timer of a question already answered must not
    // deliver a second answer.
    loop.advance(120);
    EXPECT_EQ(answers.got.size(), 1u);
  }
}

TEST_F(PairingFixture, ANewQuestionAnswersTheOpenOneWithFalseAtOnce) {
  question->askToPair("First", answers.to("First"));
  // A copy, because the panel will soon hold the second question while this one keeps the first
  // question's answer callback.
  PairQuestion first = panel->question();
  loop.advance(5);
  question->askToPair("Second", answers.to("Second"));
  EXPECT_EQ(answers.got, (Got{{"First", false}}));
  // One close belongs to the first question; the panel is showing again for the second.
  EXPECT_EQ(panel->closes, 1);
  EXPECT_TRUE(panel->showing());

  first.answer(true);  // the first panel's button, pressed too late
  EXPECT_EQ(answers.got, (Got{{"First", false}}));
  EXPECT_TRUE(question->asking());

  panel->press(true);
  EXPECT_EQ(answers.got, (Got{{"First", false}, {"Second", true}}));
  EXPECT_EQ(panel->shownWatches, (std::vector<std::string>{"First", "Second"}));
}

TEST_F(PairingFixture, SixtySecondsWithoutAnAnswerIsFalse) {
  question->askToPair("Wrist", answers.to("Wrist"));
  loop.advance(59.999);
  EXPECT_TRUE(answers.got.empty());
  EXPECT_TRUE(panel->showing());
  // The limit is inclusive: 59.999 + 0.001 reaches sixty seconds and the answer arrives in that
  // same step.
  loop.advance(0.001);
  EXPECT_EQ(answers.got, (Got{{"Wrist", false}}));
  EXPECT_FALSE(panel->showing());
  panel->press(true);
  EXPECT_EQ(answers.got.size(), 1u);
}

TEST_F(PairingFixture, AnOlderQuestionsTimeLimitDoesNotEndANewerOne) {
  question->askToPair("First", answers.to("First"));
  loop.advance(30);
  question->askToPair("Second", answers.to("Second"));
  loop.advance(30);  // the first question's limit passes
  // The only answer so far is the one given at 30, when the second question replaced the first.
  // The second was asked at 30, so it runs until 90 and is still open now, at 60.
  EXPECT_EQ(answers.got, (Got{{"First", false}}));
  EXPECT_TRUE(question->asking());
  loop.advance(30);
  EXPECT_EQ(answers.got, (Got{{"First", false}, {"Second", false}}));
}

TEST_F(PairingFixture, TheAnswerMayAskTheNextQuestion) {
  question->askToPair("First", [&](bool ok) {
    answers.got.emplace_back("First", ok);
    // Asked from inside the first answer's callback. The first question must be fully put away
    // before its callback runs, or the cleanup would end this new one too.
    question->askToPair("Again", answers.to("Again"));
  });
  panel->press(false);
  EXPECT_TRUE(question->asking());
  EXPECT_EQ(panel->question().watch, "Again");
  loop.advance(60);
  EXPECT_EQ(answers.got, (Got{{"First", false}, {"Again", false}}));
}

TEST_F(PairingFixture, AnOpenQuestionIsAnsweredWhenTheQuestionGoesAway) {
  question->askToPair("Wrist", answers.to("Wrist"));
  // Copied before the reset, since the question owns the panel and takes it along.
  PairQuestion shown = panel->question();
  question.reset();
  EXPECT_EQ(answers.got, (Got{{"Wrist", false}}));
  shown.answer(true);  // a panel outliving its owner must not reach it
  loop.advance(61);
  EXPECT_EQ(answers.got.size(), 1u);
}

namespace {
// A panel with nobody in front of it.
struct RefusingPanel : PairingPanel {
  int closes = 0;
  // Answers before show() returns, so askToPair() has to cope with its question ending while it is
  // still putting it up.
  void show(PairQuestion q) override { q.answer(false); }
  void close() override { ++closes; }
};
}  // namespace

TEST(PairingQuestion, APanelThatCannotAskRefusesAtOnce) {
  SimLoop loop;
  auto owned = std::make_unique<RefusingPanel>();
  RefusingPanel* panel = owned.get();
  PairingQuestion question(loop, std::move(owned), "Studio");
  std::vector<bool> got;
  question.askToPair("Wrist", [&](bool ok) { got.push_back(ok); });
  EXPECT_EQ(got, std::vector<bool>{false});
  EXPECT_FALSE(question.asking());
  EXPECT_EQ(panel->closes, 1);
  loop.advance(61);
  EXPECT_EQ(got.size(), 1u);
  // The count stays at one after the limit would have passed, so no leftover timer closes the
  // panel again.
  EXPECT_EQ(panel->closes, 1);
}

TEST_F(PairingFixture, KeysAnswerOnlyHalfASecondAfterAQuestionAppears) {
  question->askToPair("First", answers.to("First"));
  // takesKeys is a callable, not a fixed flag: the same shown question turns from false to true as
  // the clock moves.
  ASSERT_TRUE(panel->question().takesKeys);
  EXPECT_FALSE(panel->question().takesKeys()) << "a Return meant for another window";
  loop.advance(0.499);
  EXPECT_FALSE(panel->question().takesKeys());
  loop.advance(0.001);
  EXPECT_TRUE(panel->question().takesKeys());

  // A newer question starts its own half second.
  question->askToPair("Second", answers.to("Second"));
  // The first question was already half a second old and taking keys, so this false can only come
  // from a fresh start.
  EXPECT_FALSE(panel->question().takesKeys());
  loop.advance(0.5);
  EXPECT_TRUE(panel->question().takesKeys());
  question->finish(false);  // answered while the answers are still there
}

TEST_F(PairingFixture, TheWatchNameIsShownPrintableAndShortened) {
  struct Case {
    std::string sent, shown;
  };
  // Each unwanted character becomes one U+FFFD and the rest stays: of the escape sequence only the
  // escape byte is replaced, leaving "[2J" as harmless text. The 300 letters are cut to 200 plus
  // an ellipsis.
  const Case cases[] = {
      {"Ann\u2019s \"Watch\" \u231A", "Ann\u2019s \"Watch\" \u231A"},  // quotes and emoji stay
      {"Ann\nAllow?\x1b[2J", "Ann\uFFFDAllow?\uFFFD[2J"},
      {"\u202Ehctaw", "\uFFFDhctaw"},  // a direction override would turn the question around
      {std::string(300, 'w'), std::string(200, 'w') + "\u2026"},
  };
  for (const Case& c : cases) {
    // Each pass replaces the question before it, which is thereby answered with false; only the
    // last one is left for finish() below.
    question->askToPair(c.sent, answers.to(c.sent));
    EXPECT_EQ(panel->question().watch, c.shown);
  }
  question->finish(false);
}

TEST_F(PairingFixture, TheWordsFitTheDeviceAndSayWhereItAsksFrom) {
  struct Case {
    PairAsker asker;
    std::string headline, origin, hint;
  };
  // The asker's values are name, kind, address and code. An empty address is worded as coming
  // through the relay, and an empty code leaves the code out of both the origin and the hint.
  const Case cases[] = {
      {{"Pixel", PairAsker::Kind::browser, "192.168.1.66", "0457"},
       "Allow the web browser \u201CPixel\u201D to control your DAW on this computer?",
       "From 192.168.1.66, showing the code 0457.",
       "Only allow a browser that's yours, and only if it shows the code 0457."},
      {{"Wrist", PairAsker::Kind::watch, "192.168.1.7", ""},
       "Allow the watch \u201CWrist\u201D to control your DAW on this computer?",
       "From 192.168.1.7.",
       "Only allow a watch that's yours."},
      {{"Wrist", PairAsker::Kind::watch, "", ""},
       "Allow the watch \u201CWrist\u201D to control your DAW on this computer?",
       "Through the internet relay.",
       "Only allow a watch that's yours."},
      // What arrives from the network is made printable before it is shown, the address and code too.
      {{"B", PairAsker::Kind::browser, "fe80::1\n", "12\x1b"},
       "Allow the web browser \u201C"
       "B\u201D to control your DAW on this computer?",
       "From fe80::1\uFFFD, showing the code 12\uFFFD.",
       "Only allow a browser that's yours, and only if it shows the code 12\uFFFD."},
  };
  for (const Case& c : cases) {
    question->askToPair(c.asker, answers.to(c.asker.name));
    const PairQuestion& q = panel->question();
    EXPECT_EQ(q.headline(), c.headline);
    EXPECT_EQ(q.origin(), c.origin);
    EXPECT_EQ(q.hint(), c.hint);
  }
  question->finish(false);
}

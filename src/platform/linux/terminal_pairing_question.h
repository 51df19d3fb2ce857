#pragma once
// Asks the pairing question on the controlling terminal. Without a terminal in the foreground there is nobody to
// ask, and the question is refused at once.

#include "platform/main_loop.h"
#include "platform/pairing_question.h"

#include <memory>
#include <string>

namespace kestrova {

class TerminalPairingPanel : public PairingPanel {
 public:
  // `ttyPath` is the terminal to use; tests give a pseudo-terminal.
  explicit TerminalPairingPanel(MainLoop& loop, std::string ttyPath = "/dev/tty");
  ~TerminalPairingPanel() override;

  void show(PairQuestion question) override;
  void close() override;

  // The lines printed for a question, with the watch name made safe to print.
  static std::string prompt(const PairQuestion& question);
  static std::string prompt(const std::string& watch);
  // True only for an explicit yes: a stray Return must not hand out the key.
  static bool isYes(const std::string& line);
  // The name as it may be written to a terminal: valid UTF-8, control characters replaced, length limited.
  static std::string printable(const std::string& text);

 private:
  struct Reader;

  MainLoop& loop_;
  std::string ttyPath_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace kestrova

// kestrova-link: process entry.

#include "common/build_info.h"
#include "shell/linux/app.h"
#include "shell/options.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace kestrova;

int main(int argc, char** argv) {
  const ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "kestrova-link: " << parsed.error << "\n";
    return 2;
  }
  if (parsed.options.help) {
    std::cout << helpText();
    return 0;
  }
  if (parsed.options.version) {
    std::cout << versionText("kestrova-link") << "\n";
    return 0;
  }
  if (parsed.options.access) {
    return runAccessCommand(*parsed.options.access, Server::port(), std::cin, std::cout, std::cerr);
  }
  // A watch that hangs up mid-reply must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    App app(parsed.options);
    status = app.run(std::cout);
  }
  // A key read still on its thread (a keyring prompt nobody answered) must not meet the libraries it is inside
  // being torn down at exit: the program then ends without that teardown.
  if (!KeyFetch::readsFinished(std::chrono::seconds(2))) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

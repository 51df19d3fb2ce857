// kestrova-link: process entry.

#include "common/build_info.h"
#include "shell/linux/app.h"
#include "shell/options.h"

#include <csignal>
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

  App app(parsed.options);
  return app.run(std::cout);
}

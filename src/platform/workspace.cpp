#include "platform/workspace.h"

#include <algorithm>

namespace kestrova {

Workspace::Token WorkspaceObservers::add(Workspace::Observer observer) {
  auto token = std::make_shared<Workspace::Observer>(std::move(observer));
  std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  observers_.push_back(token);
  return token;
}

void WorkspaceObservers::notify(Workspace::Event event, const std::string& bundleID) {
  // Copy first: an observer may add or drop observers while it runs.
  auto observers = observers_;
  for (const auto& weak : observers)
    if (auto observer = weak.lock()) (*observer)(event, bundleID);
}

}  // namespace kestrova

#pragma once
// Linux has no accessibility service that reaches the DAW's window, so this program is never trusted, sees no
// DAW process and every call fails: reads give nothing, menu commands fall back to the surface.

#include "platform/accessibility.h"

namespace kestrova {

class InertAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() override { return false; }
  std::vector<long> runningApplications(std::string_view) override { return {}; }
  ax::Element applicationElement(long) override { return {}; }
  bool setMessagingTimeout(const ax::Element&, double) override { return false; }
  std::optional<ax::Value> copyAttributeValue(const ax::Element&, std::string_view) override { return {}; }
  std::optional<long> attributeValueCount(const ax::Element&, std::string_view) override { return {}; }
  std::optional<ax::Value> copyAttributeValues(const ax::Element&, std::string_view, long, long) override { return {}; }
  std::optional<std::vector<ax::Value>> copyMultipleAttributeValues(const ax::Element&,
                                                                    const std::vector<std::string>&) override {
    return {};
  }
  bool setAttributeValue(const ax::Element&, std::string_view, const ax::Value&) override { return false; }
  bool performAction(const ax::Element&, std::string_view) override { return false; }
};

}  // namespace kestrova

#pragma once
// The pairing question as a small window that stays above the others: "Allow" on Return, "Don't Allow" on Escape.

#include "platform/pairing_question.h"

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace kestrova {

class GtkPairingPanel final : public PairingPanel {
 public:
  ~GtkPairingPanel() override;
  void show(PairQuestion question) override;
  void close() override;

 private:
  static void respond(void* self, bool ok);

  GtkWidget* window_ = nullptr;
  PairQuestion question_;
};

}  // namespace kestrova

// The recovery kit's save panel on the Linux desktop: a modal GTK file chooser for saving, PDF
// files only, that may create folders. It sits on the main window when that is shown and answers
// on the main loop once the user picked a place or closed it. A name without the ".pdf"
// extension gets it, and a file already at the resulting name is replaced only when the user says
// so in a second question.
//
// The kit's place is nobody else's business: the chooser's Save is not one of the toolkit's
// accepting answers, so the toolkit does not add the chosen file to the user's recently-used
// record (recently-used.xbel), and the record keeps what it held.
#pragma once

#include <functional>

#include "apps/mac/core/recovery_kit.hpp"

typedef struct _GtkWindow GtkWindow;

namespace postvine::gtk {

class GtkKitSavePanel : public KitSavePanel {
 public:
  // `parent` answers the window the chooser belongs to (none: it stands on its own).
  explicit GtkKitSavePanel(std::function<GtkWindow*()> parent = {}) : parent_(std::move(parent)) {}
  Task<std::optional<std::filesystem::path>> choose(std::string suggestedName) override;

  // Pure: `chosen` with ".pdf" appended unless its name already ends in it (any case).
  static std::filesystem::path withPdfExtension(const std::filesystem::path& chosen);

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace postvine::gtk

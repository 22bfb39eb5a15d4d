// The recovery kit's save panel on the Linux desktop: a modal GTK file chooser for saving, PDF
// files only, that may create folders and asks before it replaces a file. It answers on the main
// loop once the user picked a place or closed it.
#pragma once

#include "apps/mac/core/recovery_kit.hpp"

namespace postvine::gtk {

class GtkKitSavePanel : public KitSavePanel {
 public:
  Task<std::optional<std::filesystem::path>> choose(std::string suggestedName) override;
};

}  // namespace postvine::gtk

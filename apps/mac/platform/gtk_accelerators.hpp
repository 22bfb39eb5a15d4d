// The main menu's key equivalents as GTK accelerators ("<Primary><Shift>r"). Command is the
// desktop's primary modifier (Ctrl), so a Mac key equivalent that holds control as well as
// command would collapse onto the plain Ctrl key and take a key the page itself answers (Ctrl+F
// is the page's find). Such items take the desktop's own convention for their action (F11 for
// full screen) or go without a key, and no item ever takes one of the page's keys.
#pragma once

#include <string>

#include "apps/mac/core/main_menu.hpp"

namespace postvine::gtk {

// The accelerator for `item`; empty when it has none here.
std::string gtkAccelerator(const MenuItem& item);

}  // namespace postvine::gtk

// Postvine: the menu-bar application that hosts the product's web page.
#include "apps/mac/platform/gtk_app.hpp"

int main(int argc, char** argv) { return postvine::gtk::runApplication(argc, argv); }

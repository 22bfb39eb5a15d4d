// The recovery kit's save panel on a real X display, driven through its own buttons: the chooser
// sits on the main window, a name typed without ".pdf" gets it, a file of that name is replaced
// only when the user says so, and the toolkit's recently-used record learns nothing of the kit's
// place while keeping what it held.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include "apps/mac/platform/glib_executor.hpp"
#include "apps/mac/platform/gtk_kit_save_panel.hpp"

namespace postvine::gtk {
namespace {

namespace fs = std::filesystem;

// The recently-used record lives under a data folder of this program's own, chosen before GLib
// first reads where that folder is.
fs::path dataHome() {
  static const fs::path home = [] {
    char tmpl[] = "/tmp/pvdata-XXXXXX";
    fs::path p = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", p.c_str(), 1);
    return p;
  }();
  return home;
}
[[maybe_unused]] const fs::path kDataHome = dataHome();
struct RemoveDataHome : ::testing::Environment {
  void TearDown() override { fs::remove_all(kDataHome); }
};
[[maybe_unused]] auto* const removeDataHome = ::testing::AddGlobalTestEnvironment(new RemoveDataHome);

class KitSavePanelGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    char tmpl[] = "/tmp/pvsave-XXXXXX";
    dir = mkdtemp(tmpl);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    // Someone else's entry, which must stay.
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    bool changed = false;
    gulong id = g_signal_connect(recent, "changed", G_CALLBACK(+[](GtkRecentManager*, gpointer p) {
                                   *static_cast<bool*>(p) = true;
                                 }),
                                 &changed);
    gtk_recent_manager_add_item(recent, kOther);
    ASSERT_TRUE(runUntil([&] { return changed; }));
    g_signal_handler_disconnect(recent, id);
  }
  static constexpr const char* kOther = "file:///srv/someone/else.txt";
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs the main loop until `done` holds, for at most 20 seconds.
  template <class Pred>
  bool runUntil(Pred done) {
    bool late = false;
    guint guard = g_timeout_add_seconds(20, +[](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(guard);
    return done();
  }

  template <class T>
  GtkWindow* shown() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, T::type()) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found;
  }
  struct Chooser {
    static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
  };
  struct Question {
    static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
  };

  // Starts `choose`, types `name` into the chooser in `dir`, presses its Save button.
  void saveAs(const std::string& name) {
    spawn<std::optional<fs::path>>(
        executor, [this] { return panel.choose("Postvine Recovery Kit.pdf"); },
        [this](std::optional<fs::path> p) {
          answer = std::move(p);
          answered = true;
        });
    ASSERT_TRUE(runUntil([this] { return shown<Chooser>() != nullptr; }));
    GtkWindow* chooser = shown<Chooser>();
    EXPECT_EQ(gtk_window_get_transient_for(chooser), GTK_WINDOW(window));
    EXPECT_TRUE(gtk_window_get_modal(chooser));
    gboolean enabled = FALSE;  // the user's record stays on
    g_object_get(gtk_settings_get_default(), "gtk-recent-files-enabled", &enabled, nullptr);
    EXPECT_TRUE(enabled);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.c_str());
    ASSERT_TRUE(runUntil([&] {
      char* cur = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      bool there = cur && fs::path(cur) == dir;
      g_free(cur);
      return there;
    }));
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    // The Save button is the chooser's default: what Enter in the name field presses.
    ASSERT_TRUE(gtk_window_activate_default(chooser));
  }

  // Nothing under the test's folder in the recently-used record, in memory or on disk. The
  // toolkit adds a file to it asynchronously (it looks up the file's type first), so a change
  // that would come is given two seconds to come.
  void expectNothingRecorded() {
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    bool changed = false;
    gulong id = g_signal_connect(recent, "changed", G_CALLBACK(+[](GtkRecentManager*, gpointer p) {
                                   *static_cast<bool*>(p) = true;
                                 }),
                                 &changed);
    bool late = false;
    guint guard = g_timeout_add(2000, +[](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &late);
    while (!changed && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(guard);
    g_signal_handler_disconnect(recent, id);
    gchar* base = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
    GList* items = gtk_recent_manager_get_items(recent);
    for (GList* l = items; l; l = l->next) {
      const char* uri = gtk_recent_info_get_uri(static_cast<GtkRecentInfo*>(l->data));
      EXPECT_FALSE(g_str_has_prefix(uri, base)) << uri;
    }
    g_list_free_full(items, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
    EXPECT_TRUE(gtk_recent_manager_has_item(recent, kOther));
    gchar* file = nullptr;
    g_object_get(recent, "filename", &file, nullptr);
    EXPECT_TRUE(g_str_has_prefix(file, kDataHome.c_str())) << file;
    GBookmarkFile* saved = g_bookmark_file_new();
    ASSERT_TRUE(g_bookmark_file_load_from_file(saved, file, nullptr)) << file;
    EXPECT_TRUE(g_bookmark_file_has_item(saved, kOther));
    gsize n = 0;
    gchar** uris = g_bookmark_file_get_uris(saved, &n);
    for (gsize i = 0; i < n; ++i) EXPECT_FALSE(g_str_has_prefix(uris[i], base)) << uris[i];
    g_strfreev(uris);
    g_bookmark_file_free(saved);
    g_free(file);
    g_free(base);
  }

  fs::path dir;
  GtkWidget* window = nullptr;
  GLibExecutor executor;
  GtkKitSavePanel panel{[this] { return GTK_WINDOW(window); }};
  std::optional<fs::path> answer;
  bool answered = false;
};

TEST(KitSavePanel, PdfExtensionIsAddedOnlyWhenMissing) {
  struct Case {
    const char* chosen;
    const char* saved;
  } cases[] = {
      {"/k/Kit", "/k/Kit.pdf"},         {"/k/Kit.pdf", "/k/Kit.pdf"},  {"/k/Kit.PDF", "/k/Kit.PDF"},
      {"/k/Kit.pdf.txt", "/k/Kit.pdf.txt.pdf"}, {"/k/.pdf", "/k/.pdf"}, {"/k/my.kit", "/k/my.kit.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(GtkKitSavePanel::withPdfExtension(c.chosen), fs::path(c.saved)) << c.chosen;
}

TEST_F(KitSavePanelGui, NameWithoutExtensionIsSavedAsPdfAndNothingIsRecorded) {
  saveAs("My Kit");
  ASSERT_TRUE(runUntil([this] { return answered; }));
  EXPECT_EQ(answer, dir / "My Kit.pdf");
  EXPECT_FALSE(shown<Chooser>());
  expectNothingRecorded();
}

TEST_F(KitSavePanelGui, AnExistingPdfIsReplacedOnlyWhenConfirmed) {
  fs::path existing = dir / "Old Kit.pdf";
  for (const char* typed : {"Old Kit", "Old Kit.pdf"}) {
    for (bool replace : {false, true}) {
      answered = false;
      { FILE* f = fopen(existing.c_str(), "w"); fclose(f); }
      saveAs(typed);
      ASSERT_TRUE(runUntil([this] { return shown<Question>() != nullptr; })) << typed;
      GtkWindow* question = shown<Question>();
      EXPECT_EQ(gtk_window_get_transient_for(question), GTK_WINDOW(window));
      EXPECT_FALSE(answered) << "nothing is answered before the user decides";
      gtk_dialog_response(GTK_DIALOG(question), replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      ASSERT_TRUE(runUntil([this] { return answered; }));
      EXPECT_EQ(answer, replace ? std::optional<fs::path>(existing) : std::nullopt) << typed;
    }
  }
  expectNothingRecorded();
}

// Save on a folder's name opens the folder; the chooser stays until a file is named.
TEST_F(KitSavePanelGui, SaveOnAFolderOpensIt) {
  fs::create_directories(dir / "kits");
  saveAs("kits");
  ASSERT_TRUE(runUntil([this] {
    GtkWindow* c = shown<Chooser>();
    char* cur = c ? gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(c)) : nullptr;
    bool inside = cur && fs::path(cur) == dir / "kits";
    g_free(cur);
    return inside;
  }));
  EXPECT_FALSE(answered);
  GtkWindow* chooser = shown<Chooser>();
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "Kit");
  ASSERT_TRUE(gtk_window_activate_default(chooser));
  ASSERT_TRUE(runUntil([this] { return answered; }));
  EXPECT_EQ(answer, dir / "kits" / "Kit.pdf");
}

}  // namespace
}  // namespace postvine::gtk

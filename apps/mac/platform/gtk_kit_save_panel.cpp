#include "apps/mac/platform/gtk_kit_save_panel.hpp"

#include <gtk/gtk.h>

#include <coroutine>
#include <system_error>

namespace postvine::gtk {
namespace {

// The Save button's answer. Not one of the toolkit's accepting answers: for those the chooser
// adds the chosen file to the user's recently-used record (recently-used.xbel), which is no
// place for the kit's whereabouts, and the toolkit offers no way to turn that off for one chooser
// (its global setting, turned off, empties the user's whole record). Its replace question goes
// with it; `choose` asks that itself.
constexpr gint kSave = 1;

// Shows the chooser when awaited; its response signal resumes the awaiting task with the
// chosen file (none for any answer but Save). Save on a folder opens the folder instead.
struct ChooserAwaiter {
  ChooserAwaiter(const std::string* name, GtkWindow* parent) : suggested(name), parent(parent) {}
  const std::string* suggested;
  GtkWindow* parent;
  std::optional<std::filesystem::path> chosen;
  std::coroutine_handle<> waiting;

  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    waiting = h;
    GtkWidget* d = gtk_file_chooser_dialog_new("Save Recovery Kit", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", kSave, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), kSave);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_current_name(fc, suggested->c_str());
    gtk_file_chooser_set_create_folders(fc, TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    GtkFileFilter* pdf = gtk_file_filter_new();
    gtk_file_filter_set_name(pdf, "PDF");
    gtk_file_filter_add_mime_type(pdf, "application/pdf");
    gtk_file_chooser_add_filter(fc, pdf);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
                       auto* a = static_cast<ChooserAwaiter*>(self);
                       if (response == kSave) {
                         char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                         std::optional<std::filesystem::path> picked;
                         if (f) picked = std::filesystem::path(f);
                         g_free(f);
                         std::error_code ec;
                         if (!picked || picked->filename().empty()) return;  // no name yet: stay open
                         if (std::filesystem::is_directory(*picked, ec)) {
                           gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), picked->c_str());
                           gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), a->suggested->c_str());
                           return;
                         }
                         a->chosen = std::move(picked);
                       }
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       a->waiting.resume();
                     }),
                     this);
    gtk_widget_show(d);
  }
  std::optional<std::filesystem::path> await_resume() { return std::move(chosen); }
};

// Asks whether an existing file may be replaced; resumes with the answer.
struct ReplaceAwaiter {
  ReplaceAwaiter(const std::filesystem::path* file, GtkWindow* parent) : file(file), parent(parent) {}
  const std::filesystem::path* file;
  GtkWindow* parent;
  bool replace = false;
  std::coroutine_handle<> waiting;

  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    waiting = h;
    GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "A file named \u201c%s\u201d already exists. Do you want to replace it?",
                                          file->filename().c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "Replacing it will overwrite its contents.");
    gtk_dialog_add_buttons(GTK_DIALOG(d), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
                       auto* a = static_cast<ReplaceAwaiter*>(self);
                       a->replace = response == GTK_RESPONSE_ACCEPT;
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                       a->waiting.resume();
                     }),
                     this);
    gtk_widget_show(d);
  }
  bool await_resume() const { return replace; }
};

}  // namespace

std::filesystem::path GtkKitSavePanel::withPdfExtension(const std::filesystem::path& chosen) {
  std::string name = chosen.filename().string();
  if (name.size() >= 4 && g_ascii_strcasecmp(name.c_str() + name.size() - 4, ".pdf") == 0) return chosen;
  auto out = chosen;
  out += ".pdf";
  return out;
}

Task<std::optional<std::filesystem::path>> GtkKitSavePanel::choose(std::string suggestedName) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  ChooserAwaiter chooser(&suggestedName, parent);
  auto chosen = co_await chooser;
  if (!chosen) co_return std::nullopt;
  auto file = withPdfExtension(*chosen);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    ReplaceAwaiter ask(&file, parent);
    if (!co_await ask) co_return std::nullopt;
  }
  co_return file;
}

}  // namespace postvine::gtk

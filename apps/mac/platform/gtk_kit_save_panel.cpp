#include "apps/mac/platform/gtk_kit_save_panel.hpp"

#include <gtk/gtk.h>

#include <coroutine>

namespace postvine::gtk {
namespace {

// Shows the chooser when awaited; its response signal resumes the awaiting task with the
// chosen file (none for any answer but "accept").
struct ChooserAwaiter {
  explicit ChooserAwaiter(const std::string* name) : suggested(name) {}
  const std::string* suggested;
  std::optional<std::filesystem::path> chosen;
  std::coroutine_handle<> waiting;

  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    waiting = h;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new("Save Recovery Kit", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_current_name(fc, suggested->c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    GtkFileFilter* pdf = gtk_file_filter_new();
    gtk_file_filter_set_name(pdf, "PDF");
    gtk_file_filter_add_mime_type(pdf, "application/pdf");
    gtk_file_chooser_add_filter(fc, pdf);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer self) {
                       auto* a = static_cast<ChooserAwaiter*>(self);
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           a->chosen = std::filesystem::path(f);
                           g_free(f);
                         }
                       }
                       g_object_unref(d);
                       a->waiting.resume();
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
  std::optional<std::filesystem::path> await_resume() { return std::move(chosen); }
};

}  // namespace

Task<std::optional<std::filesystem::path>> GtkKitSavePanel::choose(std::string suggestedName) {
  ChooserAwaiter chooser(&suggestedName);
  auto chosen = co_await chooser;
  co_return chosen;
}

}  // namespace postvine::gtk

/*
 * Shows GTK's native file chooser for opening or saving, on the main thread, for a caller on any
 * thread. Choose packs the request into an Ask on its own stack, hands it to the default main
 * context with g_main_context_invoke, and blocks on the promise's future. ShowOnMain runs the
 * modal dialog there and sets the promise to the chosen path, or to nothing on cancel.
 */
#include "client/desktop/src/platform/webview/file_chooser.h"

#include <gtk/gtk.h>

#include <future>

namespace desktop::platform::webview {
namespace {

struct Ask {
  FileChoice kind;
  // Pointers to the caller's strings: they stay valid because Choose does not return until the
  // answer has been set.
  const std::string* title;
  const std::string* suggested_name;
  std::promise<std::optional<std::string>> answer;
};

// The window the chooser belongs to: the program's first top-level one.
GtkWindow* ParentWindow() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  // The first visible top-level window in GTK's list is used; when none is visible the chooser has
  // no parent.
  for (GList* w = windows; w != nullptr && parent == nullptr; w = w->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) parent = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return parent;
}

gboolean ShowOnMain(gpointer data) {
  Ask* ask = static_cast<Ask*>(data);
  const bool save = ask->kind == FileChoice::kSave;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      ask->title->c_str(), ParentWindow(), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (save) {
    // Only save mode asks before overwriting an existing file and gets a suggested name; open mode
    // ignores suggested_name.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, ask->suggested_name->c_str());
  }
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "PKCS#12 certificate files (*.p12, *.pfx)");
  gtk_file_filter_add_pattern(filter, "*.p12");
  gtk_file_filter_add_pattern(filter, "*.pfx");
  gtk_file_chooser_add_filter(chooser, filter);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  std::optional<std::string> path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      path = name;
      // GTK hands back a newly allocated string, which is copied and then freed.
      g_free(name);
    }
  }
  g_object_unref(dialog);
  // Setting the answer is the last use of ask: after it, Choose may return and the Ask on its
  // stack may be gone.
  ask->answer.set_value(std::move(path));
  // Returning G_SOURCE_REMOVE runs the callback once.
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> NativeFileChooser::Choose(FileChoice kind, const std::string& title,
                                                     const std::string& suggested_name) {
  Ask ask{kind, &title, &suggested_name, {}};
  auto answer = ask.answer.get_future();
  g_main_context_invoke(nullptr, &ShowOnMain, &ask);
  // Blocks until ShowOnMain has run on the thread that owns the default main context and set the
  // answer.
  return answer.get();
}

}  // namespace desktop::platform::webview

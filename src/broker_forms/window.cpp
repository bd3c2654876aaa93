/*
 * Shows a modal GTK dialog with one hidden entry per field and sends its answer through the
 * request's WindowReply. show_credential_window builds the widgets and a heap OpenWindow, which is
 * deleted by the destroy notify of the dialog's response handler. A poll_cancel timer turns a set
 * cancel flag into a Cancel response. on_response collects the entry texts, empties the entries,
 * destroys the dialog and then sends the answer. MainThreadPresenter wraps the request so it can
 * be posted to the main thread.
 */
#include "broker_forms/window.hpp"

#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

#include "async/main_thread.hpp"

namespace tarn::broker_forms {

namespace {

constexpr guint kCancelPollMs = 100;

// What one open window keeps. It goes with the dialog's response handler, so
// a dialog destroyed without answering drops the reply and stops the timer.
struct OpenWindow {
  GtkDialog* dialog = nullptr;
  std::vector<Field> fields;
  std::vector<GtkEntry*> entries;  // in field order, owned by the dialog
  CancelFlag flag;
  WindowReply reply;
  guint timer = 0;
  bool answered = false;

  // Removes a timer that is still pending, for a dialog destroyed without ever answering.
  ~OpenWindow() {
    if (timer != 0) g_source_remove(timer);
  }
};

// A null flag counts as not set.
bool is_set(const CancelFlag& flag) { return flag && flag->load(); }

gboolean poll_cancel(gpointer data) {
  auto* window = static_cast<OpenWindow*>(data);
  // The timer keeps running; on_response removes it once a response arrives, whatever raised that
  // response.
  if (is_set(window->flag)) gtk_dialog_response(window->dialog, GTK_RESPONSE_CANCEL);
  return G_SOURCE_CONTINUE;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* window = static_cast<OpenWindow*>(data);
  // Guards against a second response signal so that the reply is sent at most once.
  if (window->answered) return;
  window->answered = true;
  // Zeroing the id keeps the destructor from removing the same source a second time.
  if (window->timer != 0) {
    g_source_remove(window->timer);
    window->timer = 0;
  }
  WindowAnswer answer;
  // The flag is checked again, so a cancellation that lands together with a "Continue" click
  // answers none.
  if (response == GTK_RESPONSE_ACCEPT && !is_set(window->flag)) {
    nlohmann::json values = nlohmann::json::object();
    for (std::size_t i = 0; i < window->fields.size(); ++i) {
      // entries[i] was created for fields[i], so each text lands under its own field's key.
      values[window->fields[i].key] = std::string(gtk_entry_get_text(window->entries[i]));
    }
    answer = std::move(values);
  }
  // Typed secrets stay in the widgets only until the answer is taken.
  for (GtkEntry* entry : window->entries) gtk_entry_set_text(entry, "");
  // The reply is moved out first because destroying the dialog deletes `window` through the
  // handler's destroy notify.
  WindowReply reply = std::move(window->reply);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // `window` goes with the dialog's handlers
  reply.send(std::move(answer));
}

GtkWidget* field_label(const Field& field) {
  std::string text = field.label;
  if (field.required) text += kRequiredSuffix;
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  return label;
}

GtkWidget* secret_entry() {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  // Caps typed input at kCredentialEntryMaxLength characters.
  gtk_entry_set_max_length(GTK_ENTRY(entry), kCredentialEntryMaxLength);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  return entry;
}

class MainThreadPresenter final : public CredentialWindowPresenter {
 public:
  bool present(WindowRequest request) override {
    // post_main takes a copyable callable; the request holds a move-only reply.
    auto held = std::make_shared<WindowRequest>(std::move(request));
    try {
      async::post_main([held] { show_credential_window(std::move(*held)); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
};

}  // namespace

void show_credential_window(WindowRequest request) {
  // An already-set flag answers none without creating any widget.
  if (is_set(request.flag)) {
    request.reply.send(std::nullopt);
    return;
  }
  GtkWidget* widget = gtk_dialog_new();
  GtkDialog* dialog = GTK_DIALOG(widget);
  gtk_window_set_title(GTK_WINDOW(widget), request.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  gtk_dialog_add_button(dialog, "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(dialog, "Continue", GTK_RESPONSE_ACCEPT);
  gtk_window_set_default_size(GTK_WINDOW(widget), kCredentialWindowWidth, -1);

  GtkWidget* content = gtk_dialog_get_content_area(dialog);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  GtkWidget* note = gtk_label_new(kCredentialWindowNote.data());
  gtk_label_set_line_wrap(GTK_LABEL(note), TRUE);
  gtk_box_pack_start(GTK_BOX(content), note, FALSE, FALSE, 0);

  // Aggregate order is dialog, fields, entries, flag, reply, timer, answered. The entries are
  // filled in the loop below.
  auto* window = new OpenWindow{dialog, std::move(request.fields), {}, std::move(request.flag),
                                std::move(request.reply), 0, false};
  for (const auto& field : window->fields) {
    GtkWidget* label = field_label(field);
    GtkWidget* entry = secret_entry();
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
    window->entries.push_back(GTK_ENTRY(entry));
  }
  // The destroy-notify lambda owns the OpenWindow: it is deleted when this handler goes, which is
  // when the dialog is destroyed.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), window,
                        [](gpointer data, GClosure*) { delete static_cast<OpenWindow*>(data); }, GConnectFlags(0));
  // g_timeout_add attaches to the default main context, and the id is kept so that the struct can
  // remove it later.
  window->timer = g_timeout_add(kCancelPollMs, poll_cancel, window);
  gtk_widget_show_all(widget);
}

std::shared_ptr<CredentialWindowPresenter> make_credential_window_presenter() {
  return std::make_shared<MainThreadPresenter>();
}

}  // namespace tarn::broker_forms

// The native credential window on a real display: GTK on the test's main
// thread, the asking task on the shell runtime. The test finds the dialog
// among the toplevels, fills its entries and answers it as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>

#include "async/runtime.hpp"
#include "broker_forms/window.hpp"
#include "support/main_loop.hpp"

namespace tarn::broker_forms {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::iterate_until;

// GTK is initialised once for the suite; without a display the suite fails with "no display".
class CredentialWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// A fresh, unset flag shared between the test and the window.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The visible dialogs among the toplevels.
std::vector<GtkDialog*> visible_dialogs() {
  std::vector<GtkDialog*> found;
  // The returned list is new, but its widgets carry no extra reference. Only the list is freed
  // below.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found.push_back(GTK_DIALOG(w->data));
  }
  g_list_free(windows);
  return found;
}

// Iterates the main loop until exactly one visible dialog exists, so two dialogs keep it waiting
// too. Returns nullptr if iterate_until gives up.
GtkDialog* wait_for_dialog() {
  GtkDialog* dialog = nullptr;
  iterate_until([&] {
    const auto dialogs = visible_dialogs();
    dialog = dialogs.size() == 1 ? dialogs.front() : nullptr;
    return dialog != nullptr;
  });
  return dialog;
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  // Only the list is owned; the children carry no extra reference.
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

std::vector<GtkEntry*> entries_of(GtkDialog* dialog) {
  std::vector<GtkEntry*> entries;
  // Only direct children of the content area are examined, in container order, which matches the
  // field order.
  for (GtkWidget* child : children_of(gtk_dialog_get_content_area(dialog))) {
    if (GTK_IS_ENTRY(child)) entries.push_back(GTK_ENTRY(child));
  }
  return entries;
}

// A request shown straight on this (the main) thread, with its answer.
struct Shown {
  // The receiving end of the request's reply.
  async::OneShot<WindowReply::Delivery> answer;
};

// Builds a WindowRequest and calls show_credential_window directly on the main thread, without
// ask_native_credentials or its lock.
Shown show(std::vector<Field> fields, CancelFlag flag = fresh_flag(), std::string title = "Connect demo") {
  WindowRequest request{std::move(title), std::move(fields), std::move(flag), WindowReply()};
  // The receiver is taken before the request is moved into the window.
  Shown shown{request.reply.receiver()};
  show_credential_window(std::move(request));
  return shown;
}

// The answer once it came: "none", "no reply" or the map's JSON text.
std::string answer_of(const Shown& shown) {
  // Iterates the main loop for up to 10 s. "nothing yet" makes a missing answer fail with readable
  // text.
  if (!iterate_until([&] { return shown.answer.is_set(); }, 10s)) return "nothing yet";
  const auto delivery = *shown.answer.peek();
  switch (delivery.kind) {
    case WindowReply::Delivery::Kind::no_reply:
      return "no reply";
    case WindowReply::Delivery::Kind::none:
      return "none";
    case WindowReply::Delivery::Kind::values:
      // Only the values kind falls through to the dump below.
      break;
  }
  return delivery.values.dump();
}

// Deliberately not in key order; the second and third fields are required.
const std::vector<Field> kThreeFields = {
    {"client_id", "Client ID", false}, {"api_secret", "API secret", true}, {"api_key", "API key", true}};

TEST_F(CredentialWindow, Layout) {
  auto shown = show(kThreeFields);
  GtkDialog* dialog = wait_for_dialog();
  ASSERT_TRUE(dialog) << "no dialog appeared";
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Connect demo");
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  // The dialog has no parent window.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr) << "no parent";
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(GTK_WINDOW(dialog), &width, &height);
  EXPECT_EQ(width, 460);
  // -1 leaves the height to the toolkit.
  EXPECT_EQ(height, -1) << "the height is the toolkit's";

  GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
  GtkWidget* accept = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(cancel && accept);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancel");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), "Continue");
  // Both buttons share one parent row, so their positions in it are compared.
  const auto buttons = children_of(gtk_widget_get_parent(cancel));
  const auto at = [&](GtkWidget* w) { return std::find(buttons.begin(), buttons.end(), w) - buttons.begin(); };
  EXPECT_LT(at(cancel), at(accept)) << "Cancel comes before Continue";

  GtkWidget* content = gtk_dialog_get_content_area(dialog);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(content)), 8);
  EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(content)), 16u);
  // The content box also holds the button row at its end.
  auto children = children_of(content);
  // The button row is an ancestor of the Cancel button. Removing it leaves the note plus a label
  // and an entry per field: 1 + 2 × 3 = 7.
  std::erase_if(children, [&](GtkWidget* w) { return gtk_widget_is_ancestor(cancel, w); });
  ASSERT_EQ(children.size(), 7u) << "the note, then a label and an entry per field";
  ASSERT_TRUE(GTK_IS_LABEL(children[0]));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(children[0])),
               "Read-only broker access. Credentials stay in native controls and the OS vault.");
  EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(children[0]))) << "the note wraps";

  const char* wanted_labels[] = {"Client ID", "API secret (required)", "API key (required)"};
  for (std::size_t i = 0; i < kThreeFields.size(); ++i) {
    // After the note, field i's label sits at 1 + 2i and its entry at 2 + 2i; for example, api_key
    // at 5 and 6.
    GtkWidget* label = children[1 + 2 * i];
    GtkWidget* entry = children[2 + 2 * i];
    ASSERT_TRUE(GTK_IS_LABEL(label) && GTK_IS_ENTRY(entry)) << kThreeFields[i].key;
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), wanted_labels[i]) << kThreeFields[i].key;
    EXPECT_EQ(gtk_widget_get_halign(label), GTK_ALIGN_START) << kThreeFields[i].key;
    // The label names its entry as mnemonic widget, tying the two together.
    EXPECT_EQ(gtk_label_get_mnemonic_widget(GTK_LABEL(label)), entry) << kThreeFields[i].key;
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entry))) << kThreeFields[i].key << ": hidden text";
    // GtkEntry's maximum length counts characters.
    EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(entry)), 16384) << kThreeFields[i].key;
    EXPECT_EQ(gtk_entry_get_input_purpose(GTK_ENTRY(entry)), GTK_INPUT_PURPOSE_PASSWORD) << kThreeFields[i].key;
  }
  // Cancelling ends the window so the next test starts with none.
  gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(answer_of(shown), "none");
}

TEST_F(CredentialWindow, AnswersAndTheEntriesAfterwards) {
  enum class End { accept, cancel, frame, destroyed };
  struct Case {
    std::string name;
    End end;
    std::string wanted;
  };
  // Continue returns the raw text untrimmed, with the empty client_id included and members in key
  // order. Trimming happens later in read_credential_form. Cancel and the frame's close answer
  // none, while destroying the window answers no reply.
  const std::vector<Case> cases = {
      {"Continue", End::accept, R"({"api_key":" key ","api_secret":"secret","client_id":""})"},
      {"Cancel", End::cancel, "none"},
      {"closed by the frame", End::frame, "none"},
      {"destroyed without answering", End::destroyed, "no reply"},
  };
  for (const auto& c : cases) {
    auto shown = show(kThreeFields);
    GtkDialog* dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << c.name;
    const auto entries = entries_of(dialog);
    ASSERT_EQ(entries.size(), 3u) << c.name;
    gtk_entry_set_text(entries[1], "secret");
    gtk_entry_set_text(entries[2], " key ");
    // The buffers outlive the entries, so they show what was left in them.
    std::vector<GtkEntryBuffer*> buffers;
    // The extra reference keeps each buffer alive after the window and its entries are gone.
    for (GtkEntry* entry : entries) buffers.push_back(GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(entry))));
    switch (c.end) {
      case End::accept:
        gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        break;
      case End::cancel:
        gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
        break;
      case End::frame:
        // gtk_window_close acts like the frame's close button.
        gtk_window_close(GTK_WINDOW(dialog));
        break;
      case End::destroyed:
        gtk_widget_destroy(GTK_WIDGET(dialog));
        break;
    }
    EXPECT_EQ(answer_of(shown), c.wanted) << c.name;
    EXPECT_TRUE(iterate_until([] { return visible_dialogs().empty(); })) << c.name << ": the window closed";
    // For every end except destruction, the window must have cleared each entry, including the
    // ones left blank.
    if (c.end != End::destroyed) {
      for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_STREQ(gtk_entry_buffer_get_text(buffers[i]), "") << c.name << ": entry " << i << " emptied";
      }
    }
    // Drops the references taken above.
    for (GtkEntryBuffer* buffer : buffers) g_object_unref(buffer);
  }
}

TEST_F(CredentialWindow, TheCancelFlag) {
  // Set before: nothing shown, none answered.
  {
    auto flag = fresh_flag();
    flag->store(true);
    auto shown = show(kThreeFields, flag);
    EXPECT_EQ(answer_of(shown), "none") << "set before";
    // Spins the main loop for 300 ms with a predicate that never holds, giving a wrongly shown
    // window time to appear.
    iterate_until([] { return false; }, 300ms);
    EXPECT_TRUE(visible_dialogs().empty()) << "set before: no window";
  }
  // Set while open: the window closes within 200 ms.
  {
    auto flag = fresh_flag();
    auto shown = show(kThreeFields, flag);
    GtkDialog* dialog = wait_for_dialog();
    ASSERT_TRUE(dialog);
    gtk_entry_set_text(entries_of(dialog)[2], "typed");
    const auto set_at = std::chrono::steady_clock::now();
    flag->store(true);
    // The answer must come within 200 ms of setting the flag while the window is open.
    EXPECT_TRUE(iterate_until([&] { return shown.answer.is_set(); }, 200ms)) << "closed within 200 ms";
    // The 20 ms margin covers the check itself.
    EXPECT_LT(std::chrono::steady_clock::now() - set_at, 200ms + 20ms);
    EXPECT_EQ(answer_of(shown), "none") << "set while open";
    EXPECT_TRUE(iterate_until([] { return visible_dialogs().empty(); })) << "set while open: closed";
  }
  // Continue pressed once the flag is set answers none.
  {
    auto flag = fresh_flag();
    auto shown = show(kThreeFields, flag);
    GtkDialog* dialog = wait_for_dialog();
    ASSERT_TRUE(dialog);
    gtk_entry_set_text(entries_of(dialog)[2], "typed");
    // The flag is set just before Continue. The window must still answer none and drop the typed
    // value.
    flag->store(true);
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(answer_of(shown), "none") << "Continue after the flag";
  }
}

// The whole way: a task on the shell runtime asks, the program's presenter
// shows the window on this thread.
TEST_F(CredentialWindow, ThroughTheProgramsPresenter) {
  // The program's presenter, which shows requests from the shell runtime on this thread.
  const auto presenter = make_credential_window_presenter();
  const std::vector<Field> fields = {{"api_key", "API key", true}, {"access_token", "Access token", false}};
  struct Case {
    std::string name;
    bool cancel_by_flag;
    std::string wanted;
  };
  const std::vector<Case> cases = {
      {"typed values", false, R"({"api_key":"key"})"},
      {"cancelled while open", true, "cancelled"},
  };
  for (const auto& c : cases) {
    auto flag = fresh_flag();
    // The task runs on the shell runtime, so the dialog can only appear while this thread iterates
    // the main loop, as wait_for_dialog does.
    auto task = ask_native_credentials(*presenter, "Zerodha Kite credentials", fields, flag);
    auto future = asio::co_spawn(async::shell_runtime().executor(), std::move(task), asio::use_future);
    GtkDialog* dialog = wait_for_dialog();
    ASSERT_TRUE(dialog) << c.name;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Zerodha Kite credentials") << c.name;
    // The first entry is api_key. read_credential_form trims "\tkey  " to "key", and the empty
    // access_token is left out.
    gtk_entry_set_text(entries_of(dialog)[0], "\tkey  ");
    if (c.cancel_by_flag) {
      flag->store(true);
    } else {
      gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    }
    // The future is polled while the main loop iterates; a blocking wait here would stall the
    // window that must answer.
    ASSERT_TRUE(iterate_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s)) << c.name;
    const auto outcome = future.get();
    if (const auto* values = std::get_if<json>(&outcome)) {
      EXPECT_EQ(values->dump(), c.wanted) << c.name;
    } else if (std::holds_alternative<CredentialsCancelled>(outcome)) {
      EXPECT_EQ("cancelled", c.wanted) << c.name;
    } else {
      // Any sentence outcome is a failure in both cases.
      ADD_FAILURE() << c.name << ": " << std::get<std::string>(outcome);
    }
    // The lock must be free after the values case and after the cancelled case.
    EXPECT_FALSE(native_window_lock().is_locked()) << c.name;
  }
}

}  // namespace
}  // namespace tarn::broker_forms

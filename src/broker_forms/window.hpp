// The native credential window: a modal GTK dialog with one hidden entry per
// field. It is the program's CredentialWindowPresenter; the asking side is
// ask_native_credentials (broker_forms/ask.hpp).
#pragma once

#include <memory>
#include <string_view>

#include "broker_forms/ask.hpp"

namespace tarn::broker_forms {

inline constexpr std::string_view kCredentialWindowNote =
    "Read-only broker access. Credentials stay in native controls and the OS vault.";
inline constexpr std::string_view kRequiredSuffix = " (required)";
inline constexpr int kCredentialWindowWidth = 460;
// Entries take at most this many characters.
inline constexpr int kCredentialEntryMaxLength = 16384;

// Main thread only. A flag already set answers none and shows nothing.
// Otherwise shows the dialog ("Cancel", then "Continue"), a note and, per
// field in list order, a label (" (required)" added for required fields) and
// a hidden password entry, and returns; the dialog answers later from the
// main loop. While it is open a 100 ms timer on the default main context
// cancels it once the flag is set; the timer goes when the dialog answers.
// "Continue" while the flag is not set answers every field's text by key;
// anything else, closing by the frame included, answers none. Every entry is
// emptied before the window closes and the answer is sent. A dialog destroyed
// without answering (the program ends) drops the reply: "no reply".
void show_credential_window(WindowRequest request);

// The program's presenter: posts show_credential_window to the main thread.
// A hand-over that fails (the post throws) answers false.
std::shared_ptr<CredentialWindowPresenter> make_credential_window_presenter();

}  // namespace tarn::broker_forms

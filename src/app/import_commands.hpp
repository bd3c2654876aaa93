// The earlier desktop edition's import as the interface asks for it. On this
// platform there is nothing to take over: the settings read yields nothing
// and the keychain import never starts; only the receipt of an import is
// read, from the data folder.
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

// heron_import: null, without the command gate (the settings read runs on the
// blocking pool and yields nothing here); a failed blocking run answers its
// text.
asio::awaitable<Answer> heron_import(CommandCall call);

// heron_keychain_import: the gate, then the not-started report.
asio::awaitable<Answer> heron_keychain_import(CommandCall call);

// heron_import_status: the gate, then the receipt read on the blocking pool:
// the report, null without a receipt, or the read's error text ("Import
// receipt could not be read." when the blocking run itself fails).
asio::awaitable<Answer> heron_import_status(CommandCall call);

}  // namespace tarn::app

// news_thumbnail: the command gate, then the program's thumbnail fetcher
// over the process's allow-list. Answers the data link of a small PNG, or one
// sentence (see thumbs/fetch.hpp for every check and its order).
#pragma once

#include <asio/awaitable.hpp>

#include "app/command.hpp"

namespace tarn::app {

asio::awaitable<Answer> news_thumbnail(CommandCall call);

}  // namespace tarn::app

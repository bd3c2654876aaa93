/*
 * Reads the url argument, fetches the thumbnail through the product fetcher against the thumbnail
 * allow-list, and answers the result as JSON or the first failure text.
 */
#include "app/thumbnail_commands.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "thumbs/fetch.hpp"

namespace tarn::app {

asio::awaitable<Answer> news_thumbnail(CommandCall call) {
  auto link = call.arg<std::string>("url");
  if (!link) co_return fail(std::move(link).error());
  auto fetching = thumbs::product_fetcher().fetch(std::move(link).value(), thumbs::thumbnail_allow_list());
  auto thumbnail = co_await std::move(fetching);
  if (!thumbnail) co_return fail(std::move(thumbnail).error());
  co_return nlohmann::json(std::move(thumbnail).value());
}

}  // namespace tarn::app

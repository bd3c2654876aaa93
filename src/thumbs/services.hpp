// What the operation relay asks of the news thumbnails: the story image
// links of a successful "news." answer become links that the thumbnail
// fetcher may load. The program's implementation is StoryImageMemory
// (thumbs/allow_list.hpp), over the process's one allow-list.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tarn::thumbs {

class ThumbnailServices {
 public:
  virtual ~ThumbnailServices() = default;

  // Adds the qualifying "image_url" links found in `data` (the answer of a
  // "news." operation that succeeded) to the thumbnail allow-list. Any
  // thread; takes only the allow-list's own lock; never fails towards the
  // caller.
  virtual void remember_story_images(const nlohmann::json& data) = 0;
};

}  // namespace tarn::thumbs

// Who else may change a folder or a file: the rule of WriterRule (file.hpp),
// and how a refusal names what is at fault.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/file.hpp"

namespace tarn::folders {

// `path` as a refusal shows it: the home folder (HOME, when absolute) as "~".
std::string shown(const std::filesystem::path& path);

// The refusal of `path`: it as shown, followed by `why`.
WriterRefusal refusal(const std::filesystem::path& path, std::string_view why,
                      PrivateFolderError::Mend mend = PrivateFolderError::Mend::none);

}  // namespace tarn::folders

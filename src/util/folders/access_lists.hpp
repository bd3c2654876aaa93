// Reading a folder's or file's access list: the attribute's value as the
// system keeps it (access_list_writers in file.hpp says who it lets write).
#pragma once

#include <string>

#include "util/result.hpp"

namespace tarn::folders {

// The access list of the folder or file `entry` as its attribute holds it;
// none with the error when it cannot be read, an empty text when it has none
// (only its mode counts). A folder may be opened O_PATH; a file must be open
// for reading. A test's fault (testing::set_access_list_fault) is met here.
Result<std::string, int> access_list_of(int entry, bool is_folder);

}  // namespace tarn::folders

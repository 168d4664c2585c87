// Private: the child every git run of the library starts from.
#pragma once

#include "common/process.hpp"

#include <string>
#include <vector>

namespace vorn::common::git {

// `git <args...>` acting on the store alone and never waiting on a person: none
// of the caller's repository, index or identity variables (a git hook of the
// user's own project exports them), no prompt, editor, signing or hook of the
// user's. Everything else of the caller's environment and configuration (proxy,
// credentials, ssh command, url rewrites) still applies.
process::Command git_command(std::vector<std::string> args);

}  // namespace vorn::common::git

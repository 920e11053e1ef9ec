// The mode-text form of a file mode in messages: type and special letters, then rwx bits
// (-rw-r--r--, drwxr-xr-x, Lrwxrwxrwx, Dcrw-rw-rw-).
#pragma once

#include <sys/types.h>

#include <string>

namespace ks {

std::string modeText(mode_t mode);

}  // namespace ks

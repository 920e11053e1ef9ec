// Deleting empty leftovers and emptied directories on the operating system's filesystem,
// through directories reached from "/" without following any link.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/actions.hpp"
#include "scrubber/quarantine/sys.hpp"

namespace ks {

unlinkResult unlinkEmptyOS(const std::string& path) {
  unlinkResult res;
  auto [dir, derr] = openDirNoFollow(dirName(path));
  // Any failure to reach or stat the name returns the default result, with nothing removed and no
  // error, so the leftover just stays.
  if (derr) return res;
  const std::string name = baseName(path);
  struct stat st;
  if (sysFstatat(dir.get(), name, st, AT_SYMLINK_NOFOLLOW) != 0) return res;
  // Only an empty regular file goes; AT_SYMLINK_NOFOLLOW makes a link report itself, so a link is
  // never removed.
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return res;
  if (int e = sysUnlinkat(dir.get(), name, 0)) {
    res.err = pathError("unlink", path, e);
    return res;
  }
  res.removed = true;
  return res;
}

error removeEmptyDirOS(const std::string& top, const std::string& dir) {
  std::vector<std::string> comps;
  const std::string topName = baseName(top);
  if (topName == "/" || topName == "." || topName == "..") return pathError("rmdir", dir, EINVAL);
  comps.push_back(topName);
  // Example: top "/q/a" and dir "/q/a/b/c" give the components a, b, c; the walk opens "/q", then
  // a and b, and removes c. A dir equal to top removes a from "/q"; a dir outside top is refused.
  if (dir != top) {
    std::string rel = relPath(top, dir);
    if (rel.empty() || rel == "." || rel == ".." || startsWith(rel, "../"))
      return pathError("rmdir", dir, EINVAL);
    size_t i = 0;
    while (i <= rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string::npos) j = rel.size();
      comps.push_back(rel.substr(i, j - i));
      i = j + 1;
    }
  }

  std::string walked = dirName(top);
  auto [cur, err] = openDirNoFollow(walked);
  if (err) return err;
  for (size_t k = 0; k + 1 < comps.size(); k++) {
    walked = joinPath(walked, comps[k]);
    auto [fd, e] = sysOpenat(cur.get(), comps[k], dirNoFollowFlags, 0);
    if (!fd) return pathError("open", walked, e);
    cur = std::move(fd);
  }
  // AT_REMOVEDIR removes only an empty directory; one that still holds entries makes the call
  // fail.
  if (int e = sysUnlinkat(cur.get(), comps.back(), AT_REMOVEDIR)) return pathError("rmdir", dir, e);
  return error();
}

}  // namespace ks

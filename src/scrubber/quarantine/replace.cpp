/*
 * Writes a whole file by way of a temporary sibling: the new content is written and synced, set to
 * 0600 and renamed over the target. On the real filesystem the parent directory is then synced so
 * that the rename itself is on disk. Any failure before the rename removes the temporary file and
 * leaves the target untouched.
 */
#include "scrubber/quarantine/replace.hpp"

#include <fcntl.h>

#include "base/path.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/store.hpp"
#include "scrubber/run/run.hpp"

namespace ks {

error replaceFile(run& r, const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  (void)r.fs->remove(tmp);
  auto [f, err] = r.fs->open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (err) return err;
  error werr = f->write(data.data(), data.size());
  if (!werr && f->fd() >= 0)
    if (error serr = slots::syncFile(f->fd())) werr = error::wrap(tsvEscape(tmp), serr);
  error cerr = f->close();
  if (!werr && !cerr) cerr = r.fs->chmod(tmp, 0600);
  if (!werr && !cerr) cerr = r.fs->rename(tmp, path);
  if (werr || cerr) {
    (void)r.fs->remove(tmp);
    return werr ? werr : cerr;
  }
  // An in-memory filesystem has no directory to sync.
  if (!r.fs->isOS()) return error();
  const std::string dir = dirName(path);
  auto [d, derr] = r.fs->open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (derr) return derr;
  error serr = slots::syncFile(d->fd());
  (void)d->close();
  return serr ? error::wrap(tsvEscape(dir), serr) : error();
}

}  // namespace ks

/*
 * Implements the filesystem interface in memory, as a tree of shared node objects rooted at root_.
 * Every path operation goes through resolve(). resolve() walks the components, follows links, and
 * reports the parent, the last name, the target node and the canonical path. Each method then
 * applies POSIX-style errno rules to that result. Open files are memFile objects that hold their
 * node through a shared_ptr and keep their own offset, so they see later writes and outlive the
 * removal of their name.
 */
#include "support/memfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "base/path.hpp"

namespace ks::test {

namespace {

constexpr int maxLinks = 40;  // as the kernel's limit for one lookup

// Empty components are dropped, so "//a//b/" and "a/b" both give {"a","b"}.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

fileInfo infoOf(const memFilesystem::node& n) {
  fileInfo fi;
  fi.mode = n.mode;
  if (S_ISREG(n.mode)) fi.size = static_cast<int64_t>(n.data.size());
  if (S_ISLNK(n.mode)) fi.size = static_cast<int64_t>(n.target.size());
  fi.mtime = n.mtime;
  fi.hasSys = false;
  return fi;
}

class memFile : public file {
 public:
  memFile(std::shared_ptr<memFilesystem::node> n, int flags, std::string path)
      : n_(std::move(n)), flags_(flags), path_(std::move(path)) {}

  std::pair<size_t, error> read(char* buf, size_t n) override {
    if (closed_ || (flags_ & O_ACCMODE) == O_WRONLY) return {0, pathError("read", path_, EBADF)};
    if (S_ISDIR(n_->mode)) return {0, pathError("read", path_, EISDIR)};
    const std::string& d = n_->data;
    // At or past the end, read returns 0 bytes and no error, which signals end of file.
    if (off_ >= d.size()) return {0, error()};
    size_t k = std::min(n, d.size() - off_);
    d.copy(buf, k, off_);
    off_ += k;
    return {k, error()};
  }

  error write(const char* buf, size_t n) override {
    if (closed_ || (flags_ & O_ACCMODE) == O_RDONLY) return pathError("write", path_, EBADF);
    std::string& d = n_->data;
    // With O_APPEND, each write first moves to the current end, even after seek().
    if (flags_ & O_APPEND) off_ = d.size();
    // Writing 3 bytes at offset 10 of a 4-byte file zero-fills bytes 4 to 9 and leaves a 13-byte
    // file.
    if (d.size() < off_ + n) d.resize(off_ + n, '\0');
    d.replace(off_, n, buf, n);
    off_ += n;
    n_->mtime = std::chrono::system_clock::now();
    return error();
  }

  std::pair<fileInfo, error> stat() override {
    if (closed_) return {fileInfo{}, pathError("fstat", path_, EBADF)};
    return {infoOf(*n_), error()};
  }

  error truncate(int64_t size) override {
    if (closed_) return pathError("truncate", path_, EBADF);
    // A read-only handle and a negative size both give EINVAL. Growing the file fills the new
    // bytes with zeros.
    if ((flags_ & O_ACCMODE) == O_RDONLY || size < 0) return pathError("truncate", path_, EINVAL);
    n_->data.resize(static_cast<size_t>(size), '\0');
    n_->mtime = std::chrono::system_clock::now();
    return error();
  }

  error seek(int64_t offset) override {
    if (closed_) return pathError("seek", path_, EBADF);
    if (offset < 0) return pathError("seek", path_, EINVAL);
    // Offsets past the end are allowed. A read there returns 0, and the next write zero-fills the
    // gap.
    off_ = static_cast<size_t>(offset);
    return error();
  }

  error close() override {
    if (closed_) return pathError("close", path_, EBADF);
    // Closing only makes later calls fail with EBADF; the node stays referenced until the memFile
    // is destroyed.
    closed_ = true;
    return error();
  }

 private:
  std::shared_ptr<memFilesystem::node> n_;  // kept alive like an open inode
  int flags_;
  std::string path_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

memFilesystem::memFilesystem() : root_(makeNode(S_IFDIR | 0755)) {}

std::shared_ptr<memFilesystem::node> memFilesystem::makeNode(mode_t mode) {
  auto n = std::make_shared<node>();
  n->mode = mode;
  n->mtime = std::chrono::system_clock::now();
  return n;
}

// Walks the path component by component as the kernel does: links on the way are always
// followed, the last one only when asked; ".." after a link goes up from where the link led.
memFilesystem::lookup memFilesystem::resolve(const std::string& path, bool followLast) {
  lookup res;
  if (path.empty()) {
    res.err = ENOENT;
    return res;
  }
  std::deque<std::string> todo;
  for (auto& c : splitPath(path)) todo.push_back(std::move(c));
  // stack holds the directories from the root down to the current one, and names holds their names
  // below the root. Both shrink together on "..", and canon() rebuilds the path from names.
  std::vector<std::shared_ptr<node>> stack = {root_};
  std::vector<std::string> names;
  int links = 0;
  // names {"a"} with last "c" give "/a/c"; with no names and no last name the result is "/".
  auto canon = [&names](const std::string* last) {
    std::string s;
    for (const auto& n : names) s += "/" + n;
    if (last != nullptr) s += "/" + *last;
    return s.empty() ? std::string("/") : s;
  };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // ".." at the root stays at the root.
      if (stack.size() > 1) {
        stack.pop_back();
        names.pop_back();
      }
      continue;
    }
    const auto& cur = stack.back();
    if (!S_ISDIR(cur->mode)) {
      res.err = ENOTDIR;
      return res;
    }
    const bool last = todo.empty();
    auto it = cur->children.find(c);
    if (it == cur->children.end()) {
      // A missing last name is not an error: parent and name are set and target stays null, so
      // creating calls can use them. A missing directory earlier in the path gives ENOENT.
      if (!last) {
        res.err = ENOENT;
        return res;
      }
      res.parent = cur;
      res.name = c;
      res.canon = canon(&c);
      return res;
    }
    std::shared_ptr<node> n = it->second;
    if (S_ISLNK(n->mode) && (!last || followLast)) {
      if (++links > maxLinks) {
        res.err = ELOOP;
        return res;
      }
      if (!n->target.empty() && n->target[0] == '/') {
        stack.resize(1);
        names.clear();
      }
      auto parts = splitPath(n->target);
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) todo.push_front(*p);
      continue;
    }
    // A final link that is not followed, or any other final node, ends the walk here without being
    // pushed, so canon names the link itself.
    if (last) {
      res.parent = cur;
      res.name = c;
      res.target = n;
      res.canon = canon(&c);
      return res;
    }
    stack.push_back(n);
    names.push_back(c);
  }
  // Ended on a directory reached through "..", a link or the root itself.
  res.target = stack.back();
  // The parent is the directory just below the top of the stack. At the root, the root is its own
  // parent under the name "/". A path such as "f/." on a file f also ends here and gets ENOTDIR.
  if (stack.size() > 1) {
    res.parent = stack[stack.size() - 2];
    res.name = names.back();
  } else {
    res.parent = root_;
    res.name = "/";
  }
  res.canon = canon(nullptr);
  if (!S_ISDIR(res.target->mode)) res.err = ENOTDIR;
  return res;
}

std::pair<fileInfo, error> memFilesystem::lstat(const std::string& path) {
  lookup l = resolve(path, false);
  // resolve leaves err 0 with a null target for a missing last name, so each caller that needs the
  // node turns that into ENOENT itself.
  if (l.err == 0 && !l.target) l.err = ENOENT;
  if (l.err) return {fileInfo{}, pathError("lstat", path, l.err)};
  return {infoOf(*l.target), error()};
}

std::pair<fileInfo, error> memFilesystem::stat(const std::string& path) {
  lookup l = resolve(path, true);
  if (l.err == 0 && !l.target) l.err = ENOENT;
  if (l.err) return {fileInfo{}, pathError("stat", path, l.err)};
  return {infoOf(*l.target), error()};
}

std::pair<std::unique_ptr<file>, error> memFilesystem::open(const std::string& path, int flags,
                                                            mode_t mode) {
  const int acc = flags & O_ACCMODE;
  const bool excl = (flags & O_CREAT) && (flags & O_EXCL);
  // O_EXCL never follows a final link: the link itself makes the name taken.
  lookup l = resolve(path, !(flags & O_NOFOLLOW) && !excl);
  if (l.err) return {nullptr, pathError("open", path, l.err)};
  std::shared_ptr<node> n = l.target;
  // A followed link whose target is missing yields the target's parent and name. O_CREAT through a
  // dangling link therefore creates the file where the link points.
  if (!n) {
    if (!(flags & O_CREAT)) return {nullptr, pathError("open", path, ENOENT)};
    if (flags & O_DIRECTORY) return {nullptr, pathError("open", path, EINVAL)};
    // Only the permission bits of mode are kept; the node is always a regular file.
    n = makeNode(S_IFREG | (mode & 07777));
    l.parent->children[l.name] = n;
    l.parent->mtime = n->mtime;
  } else {
    if (excl) return {nullptr, pathError("open", path, EEXIST)};
    // This is reached only when the final link was not followed, through O_NOFOLLOW or
    // O_CREAT|O_EXCL; with O_EXCL the check above answers EEXIST first.
    if (S_ISLNK(n->mode)) return {nullptr, pathError("open", path, ELOOP)};
    if ((flags & O_DIRECTORY) && !S_ISDIR(n->mode))
      return {nullptr, pathError("open", path, ENOTDIR)};
    if (S_ISDIR(n->mode) && acc != O_RDONLY) return {nullptr, pathError("open", path, EISDIR)};
    // Truncation needs write access and applies only to regular files.
    if ((flags & O_TRUNC) && acc != O_RDONLY && S_ISREG(n->mode)) {
      n->data.clear();
      n->mtime = std::chrono::system_clock::now();
    }
  }
  return {std::make_unique<memFile>(n, flags, path), error()};
}

std::pair<std::vector<dirEntry>, error> memFilesystem::readDir(const std::string& path) {
  lookup l = resolve(path, true);
  if (l.err == 0 && !l.target) l.err = ENOENT;
  if (l.err == 0 && !S_ISDIR(l.target->mode)) l.err = ENOTDIR;
  if (l.err) return {{}, pathError("open", path, l.err)};
  std::vector<dirEntry> out;
  // Entries come out in the byte order of names kept by the children map, with only the type bits
  // of each mode.
  for (const auto& [name, child] : l.target->children)
    out.push_back({name, static_cast<mode_t>(child->mode & S_IFMT)});
  return {std::move(out), error()};
}

error memFilesystem::mkdir(const std::string& path, mode_t mode) {
  // The last link is not followed, so an existing link, even a dangling one, gives EEXIST.
  lookup l = resolve(path, false);
  if (l.err) return pathError("mkdir", path, l.err);
  if (l.target) return pathError("mkdir", path, EEXIST);
  auto n = makeNode(S_IFDIR | (mode & 07777));
  l.parent->children[l.name] = n;
  l.parent->mtime = n->mtime;
  return error();
}

error memFilesystem::remove(const std::string& path) {
  // A link is removed itself, never its target. The root gives EBUSY.
  lookup l = resolve(path, false);
  if (l.err == 0 && !l.target) l.err = ENOENT;
  if (l.err) return pathError("remove", path, l.err);
  if (l.target == root_) return pathError("remove", path, EBUSY);
  if (S_ISDIR(l.target->mode) && !l.target->children.empty())
    return pathError("remove", path, ENOTEMPTY);
  l.parent->children.erase(l.name);
  l.parent->mtime = std::chrono::system_clock::now();
  return error();
}

error memFilesystem::rename(const std::string& from, const std::string& to) {
  lookup src = resolve(from, false);
  if (src.err == 0 && !src.target) src.err = ENOENT;
  if (src.err) return pathError("rename", from, src.err);
  lookup dst = resolve(to, false);
  if (dst.err) return pathError("rename", from, dst.err);
  if (src.target == root_ || dst.target == root_) return pathError("rename", from, EBUSY);
  // Renaming a name onto the same node, including onto itself, succeeds and changes nothing.
  if (dst.target == src.target) return error();
  const bool srcDir = S_ISDIR(src.target->mode);
  // The "/" suffix keeps "/ab" from counting as inside "/a", while renaming "/a" to "/a/b" gives
  // EINVAL.
  if (srcDir && (dst.canon == src.canon || dst.canon.rfind(src.canon + "/", 0) == 0))
    return pathError("rename", from, EINVAL);
  if (dst.target) {
    const bool dstDir = S_ISDIR(dst.target->mode);
    if (srcDir && !dstDir) return pathError("rename", from, ENOTDIR);
    if (!srcDir && dstDir) return pathError("rename", from, EISDIR);
    if (dstDir && !dst.target->children.empty()) return pathError("rename", from, ENOTEMPTY);
  }
  // n keeps the node alive while its old entry is erased. An existing destination entry is
  // replaced, and neither directory's mtime changes.
  std::shared_ptr<node> n = src.target;
  src.parent->children.erase(src.name);
  dst.parent->children[dst.name] = n;
  return error();
}

error memFilesystem::chmod(const std::string& path, mode_t mode) {
  lookup l = resolve(path, true);
  if (l.err == 0 && !l.target) l.err = ENOENT;
  if (l.err) return pathError("chmod", path, l.err);
  // The type bits are kept and only the permission bits are replaced. Links are followed, so a
  // link's own mode never changes.
  l.target->mode = (l.target->mode & S_IFMT) | (mode & 07777);
  return error();
}

std::pair<std::string, error> memFilesystem::evalSymlinks(const std::string& path) {
  lookup l = resolve(path, true);
  if (l.err == 0 && !l.target) l.err = ENOENT;
  if (l.err) return {"", pathError("lstat", path, l.err)};
  // Errors carry "lstat" as the operation name. On success canon is the absolute path with "." and
  // ".." removed and every link resolved.
  return {l.canon, error()};
}

std::pair<std::string, error> memFilesystem::readLink(const std::string& path) {
  lookup l = resolve(path, false);
  if (l.err == 0 && !l.target) l.err = ENOENT;
  // An existing name that is not a link gives EINVAL.
  if (l.err == 0 && !S_ISLNK(l.target->mode)) l.err = EINVAL;
  if (l.err) return {"", pathError("readlink", path, l.err)};
  return {l.target->target, error()};
}

error memFilesystem::symlink(const std::string& target, const std::string& path) {
  lookup l = resolve(path, false);
  if (l.err) return pathError("symlink", path, l.err);
  if (l.target) return pathError("symlink", path, EEXIST);
  // The target is stored as given without checking that it exists, so dangling links can be made.
  auto n = makeNode(S_IFLNK | 0777);
  n->target = target;
  l.parent->children[l.name] = n;
  return error();
}

void memFilesystem::put(const std::string& path, std::string_view content, mode_t mode) {
  // The chmod after writeFile makes the final permission bits exactly mode & 07777, whatever the
  // write did with them. Any failure aborts the test binary.
  error err = mkdirAll(dirName(path), 0755);
  if (!err) err = writeFile(path, content, mode);
  if (!err) err = chmod(path, mode);
  if (err) {
    std::fprintf(stderr, "memfs fixture: %s\n", err.text().c_str());
    std::abort();
  }
}

std::string memFilesystem::content(const std::string& path) {
  lookup l = resolve(path, true);
  // Links are followed. A missing name, a directory or any other non-regular node aborts.
  if (l.err || !l.target || !S_ISREG(l.target->mode)) {
    std::fprintf(stderr, "memfs fixture: no file %s\n", path.c_str());
    std::abort();
  }
  return l.target->data;
}

bool memFilesystem::exists(const std::string& path) {
  // lstat does not follow the last link, so a dangling link counts as existing.
  return !lstat(path).second;
}

}  // namespace ks::test

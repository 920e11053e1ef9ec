// An in-memory filesystem with files, directories and symbolic links. Its statuses carry no
// operating-system data (hasSys false), so the code under test takes its path-based forms.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace ks::test {

class memFilesystem : public filesystem {
 public:
  struct node {
    mode_t mode = 0;                                        // type and permission bits
    std::string data;                                       // a file's content
    std::string target;                                     // a link's target
    std::map<std::string, std::shared_ptr<node>> children;  // byte order of names
    timePoint mtime{};
  };

  memFilesystem();

  std::pair<fileInfo, error> lstat(const std::string& path) override;
  std::pair<fileInfo, error> stat(const std::string& path) override;
  // Honours O_RDONLY/O_WRONLY/O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_APPEND, O_DIRECTORY and
  // O_NOFOLLOW (ELOOP on a link); other flags are accepted and ignored.
  std::pair<std::unique_ptr<file>, error> open(const std::string& path, int flags,
                                               mode_t mode = 0) override;
  std::pair<std::vector<dirEntry>, error> readDir(const std::string& path) override;
  error mkdir(const std::string& path, mode_t mode) override;
  error remove(const std::string& path) override;
  error rename(const std::string& from, const std::string& to) override;
  error chmod(const std::string& path, mode_t mode) override;
  std::pair<std::string, error> evalSymlinks(const std::string& path) override;
  std::pair<std::string, error> readLink(const std::string& path) override;

  // Fixture helpers.
  error symlink(const std::string& target, const std::string& path);
  // Creates the parents as needed and writes the file whole; aborts on failure.
  void put(const std::string& path, std::string_view content, mode_t mode = 0644);
  // The content of a file (links followed); aborts when there is none.
  std::string content(const std::string& path);
  bool exists(const std::string& path);  // lstat succeeds

 private:
  struct lookup {
    int err = 0;
    std::shared_ptr<node> parent;  // the directory that holds the last name
    std::string name;              // the last name ("/" for the root)
    std::shared_ptr<node> target;  // null when the last name does not exist
    std::string canon;             // the path with every followed link resolved
  };
  lookup resolve(const std::string& path, bool followLast);
  std::shared_ptr<node> makeNode(mode_t mode);

  std::shared_ptr<node> root_;
};

}  // namespace ks::test

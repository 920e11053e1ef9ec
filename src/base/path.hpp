// Path cleaning by the program's own rules: no trailing slash, repeated slashes folded,
// "." and ".." resolved lexically; an empty path cleans to ".".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ks {

std::string cleanPath(std::string_view path);
// Joins with "/" and cleans; an empty element is left out.
std::string joinPath(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("/" for "/x", "." for "x").
std::string dirName(std::string_view path);
// The last element after trailing slashes are dropped ("/" for "/", "." for "").
std::string baseName(std::string_view path);
bool isAbsPath(std::string_view path);
// An absolute path whose every component is a plain name: no empty, "." or ".." component and
// no trailing slash ("/" itself is one). Cleaning leaves such a path as it is, so its text
// names what the kernel reaches; an outside path that is not one must never be cleaned before
// its links are looked at, since a ".." after a link means the link's parent to the kernel.
bool isCanonicalPath(std::string_view path);
// Absolute form relative to the working directory, cleaned; nullopt for a relative path when
// the working directory cannot be named (it was removed): no guess such as "/" is made.
std::optional<std::string> absPath(std::string_view path);
// `target` relative to `base` when both are clean absolute paths; empty when not possible.
std::string relPath(std::string_view base, std::string_view target);
// The extension of the last element, from its last "." (".php"), or empty.
std::string_view extension(std::string_view path);

}  // namespace ks

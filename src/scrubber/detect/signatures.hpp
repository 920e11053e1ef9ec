// The SC family's fixed signatures: path, content, payload, archive, process and shared-memory
// patterns, the two name-rule lists and the derived-name tables. Built once at start-up and
// read-only afterwards; a pattern that does not compile stops the program.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.hpp"

namespace ks {

using re2::RE2;

// A cheap necessary condition for a rule's pattern, over the path split at its last "/":
// `dirPart` is everything up to and including that "/" (empty when there is none), `base` the
// rest. False means the pattern cannot match, so the pattern need not run.
using rulePrecheck = bool (*)(std::string_view dirPart, std::string_view base);

struct nameRule {
  char kind;
  bool dir;
  const RE2* pattern;
  std::string reason;
  // Optional; a rule without one always runs its pattern.
  rulePrecheck mayMatch = nullptr;
};

struct signatureSet {
  // Content signatures.
  RE2 markerRE, recordFrameRE, versionCommentRE, aliasEntryRE, blockBeginRE, thLoaderRE, wpCacheRE,
      trivialRE;
  // Path signatures outside the rule lists.
  RE2 dropperNameRE, loaderPathRE;
  // auto_prepend_file.
  RE2 prependValRE, prependDirRE, ifModuleOpen, ifModuleEnd;
  // Processes and shared memory.
  RE2 phpInterpreterRE, procLoaderRE, scFrameRE;
  // Derived names.
  std::map<char, const RE2*> derivedShape;
  std::map<char, std::vector<std::string>> derivedSuffixes;
  RE2 storageShape;

  std::vector<nameRule> nameRules;
  std::vector<nameRule> tmpRules;
  nameRule hiddenHexRule, lockRule, tempnamRule, zipRule;

  signatureSet();
  signatureSet(const signatureSet&) = delete;
  signatureSet& operator=(const signatureSet&) = delete;

 private:
  std::vector<std::unique_ptr<RE2>> owned_;
  friend struct signatureBuilder;
};

// The program-wide signatures (built on first use; main builds them before any phase).
const signatureSet& sig();

// The first rule of `rules` whose dir equals `isDir` and whose pattern is found in `path`;
// nullptr when none matches. Cheap pre-checks keep names that can match no rule off the
// patterns.
const nameRule* matchRule(const std::vector<nameRule>& rules, std::string_view path, bool isDir);

// SHA-256 of the program's version and every pattern and rule table above: what a verdict
// made by one build is worth to another.
std::array<uint8_t, 32> signatureDigest();

// 8 lowercase hex digits of the first 4 bytes of MD5(root without trailing "/" + "/" + label).
std::string derivedToken(std::string_view root, std::string_view label);

}  // namespace ks

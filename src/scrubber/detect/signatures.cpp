/*
 * Compiles the SC family's fixed pattern texts into one signature set and provides the lookups
 * built on it. Eighteen patterns are RE2 members of the set and are checked one by one after
 * construction; the rest are compiled into `owned_` and reached through raw pointers held by the
 * name rules and the derived-shape map. `matchRule` splits a path at its last "/", skips rules of
 * the other entry type, runs each rule's cheap pre-check and only then its pattern, returning the
 * first hit, so list order decides the verdict. `signatureDigest` folds the version and every
 * table into one hash, and `derivedToken` turns a root and label into eight hex digits.
 */
#include "scrubber/detect/signatures.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "base/digest.hpp"
#include "base/pattern.hpp"
#include "base/text.hpp"
#include "scrubber/quarantine/names.hpp"

namespace ks {

namespace {

// Patterns are raw literals with a delimiter of their own, so quotes and ")" inside stay
// exactly as they are.
constexpr const char* markerText =
    R"re(SC_[A-Z]{2,3}_BEGIN|SC_TH_LD_|SC_[A-Z]{2,3}L_|\b_sc_fam\b|/\* SC[A-Z]{0,4}V:[0-9]+(\.[0-9]+)+ \*/|\.wp-object-cache-[a-f0-9]{8}|__scf_[a-z0-9_]+|SCSHM1:|sc_payload_persistent|SC_AUTO_PREPEND|SC_CORE_BOOT_VER|/\* SC_WC \*/|--sc-cli)re";
constexpr const char* recordFrameText = R"re(^SC[A-Z]{1,3}[0-9])re";
constexpr const char* versionCommentText = R"re(/\* SC[A-Z]{0,4}V:[0-9]+(\.[0-9]+)+ \*/)re";
constexpr const char* aliasEntryText = R"re(\$GLOBALS\[["'](__scf_[a-z0-9_]+)["']\]\s*=[^=])re";
constexpr const char* blockBeginText =
    R"re([ \t]*/\* SC_([A-Z]{2,3})_BEGIN:([A-Za-z0-9._:]+) \*/)re";
constexpr const char* thLoaderText = R"re(//SC_TH_LD_[a-f0-9_]+\r?\n[^\n]*\n?\z)re";
constexpr const char* wpCacheText =
    R"re([ \t]*define\s*\(\s*['"]WP_CACHE['"]\s*,\s*true\s*\)\s*;\s*/\* SC_WC \*/[ \t]*\r?\n?)re";
constexpr const char* trivialText = R"re(\s+)re";

constexpr const char* dropperNameText = R"re(/\.gr_[0-9a-f]{32}\.php$)re";
constexpr const char* loaderPathText =
    R"re(/\.sc_[a-f0-9]{8}(/|$)|/\.[a-f0-9]{8}\.php$|/wp-content/[a-f0-9]{6,}\.php$|/\.g(r|k|l|s|p|t|m|v|su|rd|x)?_[A-Za-z0-9]|/(core|own|htl|ldr)_[a-f0-9]{8}\.php$)re";

constexpr const char* prependValText =
    R"re((?i)auto_prepend_file[ \t]*(?:=|[ \t])[ \t]*(?:"([^"\r\n]+)"|'([^'\r\n]+)'|([^ \t"'\r\n]+)))re";
constexpr const char* prependDirText =
    R"re((?i)^[ \t]*(php_(admin_)?value[ \t]+auto_prepend_file|auto_prepend_file[ \t]*=))re";
constexpr const char* ifModuleOpenText = R"re((?i)^[ \t]*<IfModule[^>]*>[ \t]*$)re";
constexpr const char* ifModuleEndText = R"re((?i)^[ \t]*</IfModule>[ \t]*$)re";

constexpr const char* phpInterpreterText =
    R"re(^(php|lsphp)([0-9]+(\.[0-9]+)?)?(-cli|-cgi|-fpm)?$)re";
constexpr const char* procLoaderText =
    R"re(\.gr_[0-9a-f]{8,}\.php|\.g_[0-9a-f]{8}\.php|/\.sc_[0-9a-f]{8}/)re";
constexpr const char* scFrameText = R"re(^SCSHM1:([0-9]{1,9}):([0-9a-f]{64}|[0-9a-f]{32})\n)re";

constexpr const char* storageShapeText =
    R"re(^\.(?:oc_|wp-object-cache-)([0-9a-f]{8})(?:\.dat)?$)re";
constexpr const char* shapeGText = R"re(^\.g[a-z]*_([0-9a-f]{8})(?:\.php)?$)re";
constexpr const char* shapeHText = R"re(^\.([0-9a-f]{8})\.php$)re";
constexpr const char* shapeXText = R"re(^([0-9a-f]{8})\.php$)re";
constexpr const char* shapeCText = R"re(^(core|own|htl|ldr)_([0-9a-f]{8})\.php$)re";

// The name rules' patterns, in list order.
constexpr const char* ruleText[] = {
    R"re(/\.sc_[a-f0-9]{8}$)re",
    R"re(/\.g(r|k|l|s|p|t|m|v|su|rd|x)?_[A-Za-z0-9][A-Za-z0-9._-]*$)re",
    R"re(/\.[a-f0-9]{8}\.php$)re",
    R"re(/wp-content/[a-f0-9]{6,}\.php$)re",
    R"re(/(mu-plugins|plugins|wp-content)/\.(sd|bt|swm|q)_[A-Za-z0-9][A-Za-z0-9._-]*$)re",
    R"re(/wp-content/.*/(core|own|htl|ldr)_[a-f0-9]{8}\.php$)re",
    R"re(/sc_[A-Za-z0-9]+\.lock$)re",
    R"re(/(mu-plugins|plugins|wp-content)/(\.(pv|wr)_[A-Za-z0-9][A-Za-z0-9._-]*|\.sc_[a-z]{2,8})$)re",
    nullptr,  // the tempnam rule shares the quarantine's tempnamLeftoverRE
    R"re(/[a-f0-9]{8}\.zip$)re",
    R"re(/wp-content/\.(oc_[a-f0-9]{8}|rd_[A-Za-z0-9][A-Za-z0-9._-]*)$)re",
    R"re(/wp-content/\.(oc_[a-f0-9]{8}|rd_[A-Za-z0-9][A-Za-z0-9._-]*|wp-object-cache-[a-f0-9]{8}\.dat)$)re",
};

// Pre-checks of the name rules. Every rule pattern ends at the end of the path and its part
// after its last "/" holds no "/", so that part is always the base name; each check states
// only what the pattern's literal text forces on the base name and its directory part.
bool isHexDigit(char c) {
  // Lowercase only, like every `[a-f0-9]` class in the rule patterns, so an uppercase hex name is
  // rejected here just as the pattern would reject it.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool inPluginsOrContent(std::string_view dirPart) {
  // "plugins/" covers both "/plugins/" and "/mu-plugins/" in one test; it also accepts other names
  // ending in "plugins/", which is allowed because a pre-check may be looser than its pattern but
  // never stricter.
  return endsWith(dirPart, "plugins/") || endsWith(dirPart, "/wp-content/");
}

// 1: .sc_ + 8 hex.
bool mayPayloadDir(std::string_view, std::string_view b) {
  // ".sc_" plus 8 hex digits is 4 + 8 = 12 characters.
  return b.size() == 12 && startsWith(b, ".sc_");
}
// 2: .g, optional letters, "_", at least one more character.
bool mayDotG(std::string_view, std::string_view b) {
  return b.size() >= 4 && b[0] == '.' && b[1] == 'g';
}
// 3: "." + 8 hex + ".php".
bool mayHiddenHex(std::string_view, std::string_view b) {
  // "." plus 8 hex plus ".php" is 1 + 8 + 4 = 13 characters.
  return b.size() == 13 && b[0] == '.' && endsWith(b, ".php");
}
// 4: directly in wp-content, at least 6 hex + ".php".
bool mayContentHex(std::string_view d, std::string_view b) {
  // At least 6 hex plus ".php" gives 10; the first character must be hex because the pattern puts
  // the hex run right after "/wp-content/".
  return b.size() >= 10 && isHexDigit(b[0]) && endsWith(b, ".php") && endsWith(d, "/wp-content/");
}
// 5: a dotfile directly in plugins, mu-plugins or wp-content.
bool mayThrottle(std::string_view d, std::string_view b) {
  // The shortest match, ".q_" plus one character, is 4 long.
  return b.size() >= 4 && b[0] == '.' && inPluginsOrContent(d);
}
// 6: core_/own_/htl_/ldr_ + 8 hex + ".php" below wp-content (at least one "/" after it).
bool mayCorePayload(std::string_view d, std::string_view b) {
  // "core_" + 8 hex + ".php" is 5 + 8 + 4 = 17; the three-letter prefixes give 16.
  bool named =
      (b.size() == 17 && startsWith(b, "core_")) ||
      (b.size() == 16 && (startsWith(b, "own_") || startsWith(b, "htl_") || startsWith(b, "ldr_")));
  if (!named) return false;
  if (!endsWith(b, ".php") || d.empty()) return false;
  return d.substr(0, d.size() - 1).find("/wp-content/") != std::string_view::npos;
}
// 7: sc_ + at least one character + ".lock".
bool mayLock(std::string_view, std::string_view b) {
  // "sc_" + 1 character + ".lock" is 3 + 1 + 5 = 9.
  return b.size() >= 9 && startsWith(b, "sc_") && endsWith(b, ".lock");
}
// 8: a dotfile directly in plugins, mu-plugins or wp-content.
bool mayStateRecord(std::string_view d, std::string_view b) {
  // The shortest match, ".pv_" or ".wr_" plus one character, is 5 long.
  return b.size() >= 5 && b[0] == '.' && inPluginsOrContent(d);
}
// 9: sc + one of _wd + 6 characters.
bool mayTempnam(std::string_view, std::string_view b) {
  return b.size() == 9 && b[0] == 's' && b[1] == 'c';
}
// 10: 8 hex + ".zip".
bool mayZip(std::string_view, std::string_view b) {
  // 8 hex + ".zip" is 12 characters.
  return b.size() == 12 && endsWith(b, ".zip");
}
// 11, 12: a dotfile directly in wp-content.
bool mayStorage(std::string_view d, std::string_view b) {
  // The shortest match, ".rd_" plus one character, is 5 long; rules 11 and 12 share this check and
  // differ only in the entry type.
  return b.size() >= 5 && b[0] == '.' && endsWith(d, "/wp-content/");
}

}  // namespace

signatureSet::signatureSet()
    : markerRE(markerText, patternOptions()),
      recordFrameRE(recordFrameText, patternOptions()),
      versionCommentRE(versionCommentText, patternOptions()),
      aliasEntryRE(aliasEntryText, patternOptions()),
      blockBeginRE(blockBeginText, patternOptions()),
      thLoaderRE(thLoaderText, patternOptions()),
      wpCacheRE(wpCacheText, patternOptions()),
      trivialRE(trivialText, patternOptions()),
      dropperNameRE(dropperNameText, patternOptions()),
      loaderPathRE(loaderPathText, patternOptions()),
      prependValRE(prependValText, patternOptions()),
      prependDirRE(prependDirText, patternOptions()),
      ifModuleOpen(ifModuleOpenText, patternOptions()),
      ifModuleEnd(ifModuleEndText, patternOptions()),
      phpInterpreterRE(phpInterpreterText, patternOptions()),
      procLoaderRE(procLoaderText, patternOptions()),
      scFrameRE(scFrameText, patternOptions()),
      storageShape(storageShapeText, patternOptions()) {
  // The same eighteen members, in the same order, are hashed by `signatureDigest`; a new member
  // pattern has to be added to both lists.
  for (const RE2* re :
       {&markerRE, &recordFrameRE, &versionCommentRE, &aliasEntryRE, &blockBeginRE, &thLoaderRE,
        &wpCacheRE, &trivialRE, &dropperNameRE, &loaderPathRE, &prependValRE, &prependDirRE,
        &ifModuleOpen, &ifModuleEnd, &phpInterpreterRE, &procLoaderRE, &scFrameRE, &storageShape}) {
    mustCompile(*re);
  }

  // Each compiled pattern lives on the heap behind a unique_ptr, so the raw pointer handed out
  // stays valid when `owned_` grows; copying the set is deleted so that no copy can hold pointers
  // into another set's `owned_`.
  auto own = [this](const char* text) {
    owned_.push_back(compilePattern(text));
    return static_cast<const RE2*>(owned_.back().get());
  };

  derivedShape = {{'G', own(shapeGText)},
                  {'H', own(shapeHText)},
                  {'X', own(shapeXText)},
                  {'C', own(shapeCText)}};
  derivedSuffixes = {{'G', {"g"}},
                     {'H', {"ldr", "htl", "sw", "inst"}},
                     {'X', {"ldr", "htl", "sw", "inst"}},
                     {'C', {}}};  // C uses the name's own prefix

  // `matchRule` returns the first hit, so the order here is part of the verdict; a file in
  // wp-content named ".oc_1a2b3c4d" passes the pre-checks of 'Q' and 'P' but fails their patterns
  // and is matched only by 'E'.
  nameRules = {
      {'D', true, own(ruleText[0]), "SC payload directory .sc_<hex8>", mayPayloadDir},
      {'G', false, own(ruleText[1]), "SC dotfile loader/sidecar (.g_/.gr_/.gk_/.gm_/...)", mayDotG},
      {'H', false, own(ruleText[2]), "SC hidden hex loader .<hex8>.php", mayHiddenHex},
      {'X', false, own(ruleText[3]), "SC hex loader in wp-content root (auto_prepend target)",
       mayContentHex},
      {'Q', false, own(ruleText[4]), "SC throttle dotfile (.q_/.sd_/.bt_/.swm_)", mayThrottle},
      {'C', false, own(ruleText[5]), "SC core_/own_/htl_/ldr_ payload file", mayCorePayload},
      {'L', false, own(ruleText[6]), "SC lock file sc_<hash>.lock", mayLock},
      {'P', false, own(ruleText[7]), "SC state record (.pv_/.wr_/.sc_ts)", mayStateRecord},
      {'T', false, &quarantineNames().tempnamLeftoverRE,
       "SC tempnam leftover (sc_/scw/scd + XXXXXX)", mayTempnam},
      {'Z', false, own(ruleText[9]), "SC zip archive (SC content inside)", mayZip},
      {'D', true, own(ruleText[10]), "SC storage directory (.oc_/.rd_)", mayStorage},
      {'E', false, own(ruleText[11]), "SC storage file (.oc_/.rd_/.wp-object-cache-*.dat)",
       mayStorage},
  };
  // Copies by value that share the pattern pointer with the list entries, so the indices here must
  // follow the list above.
  hiddenHexRule = nameRules[2];
  lockRule = nameRules[6];
  tempnamRule = nameRules[8];
  zipRule = nameRules[9];
  // The lock rule is tried before the tempnam rule.
  tmpRules = {lockRule, tempnamRule};
}

const signatureSet& sig() {
  // A function-local static is built once, on the first call, and its initialization is
  // thread-safe.
  static const signatureSet set;
  return set;
}

const nameRule* matchRule(const std::vector<nameRule>& rules, std::string_view path, bool isDir) {
  size_t slash = path.rfind('/');
  // With no "/" the whole path is the base name and `dirPart` stays empty.
  std::string_view dirPart =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  std::string_view base = path.substr(dirPart.size());
  // The pattern runs over the full path, not just the base name, because several rules test the
  // directories too.
  re2::StringPiece text(path.data(), path.size());
  for (const nameRule& rule : rules) {
    // File rules never match directories and directory rules never match files.
    if (rule.dir != isDir) continue;
    // A rule without a pre-check always reaches its pattern.
    if (rule.mayMatch != nullptr && !rule.mayMatch(dirPart, base)) continue;
    if (RE2::PartialMatch(text, *rule.pattern)) return &rule;
  }
  return nullptr;
}

std::array<uint8_t, 32> signatureDigest() {
  const signatureSet& s = sig();
  std::string text = KS_VERSION;
  // With the length prefix, the parts "ab","c" give "\n2:ab\n1:c" and "a","bc" give "\n1:a\n2:bc",
  // so the two texts differ.
  auto add = [&](std::string_view part) {
    // Each part with its length, so no two tables can run together into the same text.
    text += fmt::format("\n{}:", part.size());
    text.append(part);
  };
  for (const RE2* re :
       {&s.markerRE, &s.recordFrameRE, &s.versionCommentRE, &s.aliasEntryRE, &s.blockBeginRE,
        &s.thLoaderRE, &s.wpCacheRE, &s.trivialRE, &s.dropperNameRE, &s.loaderPathRE,
        &s.prependValRE, &s.prependDirRE, &s.ifModuleOpen, &s.ifModuleEnd, &s.phpInterpreterRE,
        &s.procLoaderRE, &s.scFrameRE, &s.storageShape})
    add(re->pattern());
  // Each list starts with its size, so moving a rule from one list to the other changes the text.
  for (const auto* rules : {&s.nameRules, &s.tmpRules}) {
    add(fmt::format("rules {}", rules->size()));
    for (const nameRule& rule : *rules) {
      // For example "Dd" for a directory rule of kind D and "Gf" for a file rule of kind G.
      add(fmt::format("{}{}", rule.kind, rule.dir ? 'd' : 'f'));
      add(rule.pattern->pattern());
      add(rule.reason);
    }
  }
  // std::map iterates in key order (C, G, H, X), so the text does not depend on the order of
  // insertion.
  for (const auto& [kind, re] : s.derivedShape) add(fmt::format("{}={}", kind, re->pattern()));
  for (const auto& [kind, suffixes] : s.derivedSuffixes) {
    add(fmt::format("{} {}", kind, suffixes.size()));
    for (const auto& suffix : suffixes) add(suffix);
  }
  return sha256Bytes(text);
}

std::string derivedToken(std::string_view root, std::string_view label) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string input;
  input.reserve(root.size() + 1 + label.size());
  input.append(root).append("/").append(label);
  auto digest = md5(input);
  // Only the first 4 of MD5's 16 bytes are kept, so the token is 8 hex digits.
  return hexEncode(digest.data(), 4);
}

}  // namespace ks

// matchRule's pre-check against the plain loop over every name rule, on paths no rule
// matches: the common case of a file walk, where the pre-check is meant to pay off.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "scrubber/detect/signatures.hpp"

namespace {

using ks::nameRule;

bool found(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The reference matchRule must agree with: every rule's pattern in order.
const nameRule* naiveMatch(const std::vector<nameRule>& rules, std::string_view path, bool isDir) {
  for (const nameRule& rule : rules) {
    if (rule.dir == isDir && found(*rule.pattern, path)) return &rule;
  }
  return nullptr;
}

const std::vector<std::string>& cleanPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      out.push_back("/home/u" + std::to_string(i % 50) + "/public_html/wp-content/plugins/p" +
                    std::to_string(i % 100) + "/includes/class-foo" + std::to_string(i) + ".php");
    }
    return out;
  }();
  return paths;
}

template <typename Match>
void run(benchmark::State& state, Match match) {
  const auto& rules = ks::sig().nameRules;
  const auto& paths = cleanPaths();
  int64_t matched = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      const nameRule* got = match(rules, p);
      benchmark::DoNotOptimize(got);
      matched += got != nullptr;
    }
  }
  if (matched != 0) state.SkipWithError("a clean path matched a name rule");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}

void BM_MatchRule(benchmark::State& state) {
  run(state, [](const std::vector<nameRule>& rules, const std::string& p) {
    return ks::matchRule(rules, p, false);
  });
}
BENCHMARK(BM_MatchRule);

void BM_NaiveLoop(benchmark::State& state) {
  run(state, [](const std::vector<nameRule>& rules, const std::string& p) {
    return naiveMatch(rules, p, false);
  });
}
BENCHMARK(BM_NaiveLoop);

}  // namespace

BENCHMARK_MAIN();

#include "base/sorter.hpp"

#include <algorithm>
#include <cstring>
#include <queue>

namespace ks {

namespace {

constexpr size_t spillBuffer = 64 << 10;

// A record on a spilled run: key length, value length (host order, 8 bytes each), the bytes.
class recordWriter {
 public:
  explicit recordWriter(file& f) : f_(f) { buf_.reserve(spillBuffer); }
  error add(std::string_view key, std::string_view value) {
    uint64_t n[2] = {key.size(), value.size()};
    buf_.append(reinterpret_cast<const char*>(n), sizeof n);
    if (error err = put(key)) return err;
    if (error err = put(value)) return err;
    return buf_.size() >= spillBuffer ? flush() : error();
  }
  error flush() {
    error err = f_.write(buf_.data(), buf_.size());
    buf_.clear();
    return err;
  }

 private:
  error put(std::string_view s) {
    if (buf_.size() + s.size() <= spillBuffer) {
      buf_.append(s);
      return error();
    }
    if (error err = flush()) return err;
    return f_.write(s.data(), s.size());
  }
  file& f_;
  std::string buf_;
};

class recordReader {
 public:
  explicit recordReader(file& f) : f_(f), buf_(spillBuffer, '\0') {}
  // False at the end of the run.
  std::pair<bool, error> next() {
    uint64_t n[2];
    auto [got, err] = take(reinterpret_cast<char*>(n), sizeof n);
    if (err || !got) return {false, err};
    key.resize(n[0]);
    value.resize(n[1]);
    if (auto [k, kerr] = take(key.data(), key.size()); kerr || !k)
      return {false, kerr ? kerr : error::make("read spilled run: record cut short")};
    if (auto [v, verr] = take(value.data(), value.size()); verr || !v)
      return {false, verr ? verr : error::make("read spilled run: record cut short")};
    return {true, error()};
  }
  std::string key, value;

 private:
  // Fills `out` whole: false when the run ends first.
  std::pair<bool, error> take(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        auto [got, err] = f_.read(buf_.data(), buf_.size());
        if (err) return {false, err};
        if (got == 0) return {false, error()};
        pos_ = 0;
        len_ = got;
      }
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return {true, error()};
  }
  file& f_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

externalSorter::externalSorter(size_t runBytes, spillFn spill, size_t fanIn)
    : runBytes_(runBytes), fanIn_(std::max<size_t>(fanIn, 2)), spill_(std::move(spill)) {}

error externalSorter::add(std::string key, std::string value) {
  // What the record holds on the heap, roughly: its bytes and the two strings.
  memBytes_ += key.size() + value.size() + sizeof(mem_[0]);
  mem_.emplace_back(std::move(key), std::move(value));
  return memBytes_ >= runBytes_ ? spillMemory() : error();
}

error externalSorter::spillMemory() {
  std::stable_sort(mem_.begin(), mem_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto [f, err] = spill_();
  if (err) return error::wrap("spill sorted run", err);
  recordWriter w(*f);
  for (const auto& [k, v] : mem_)
    if (error werr = w.add(k, v)) return error::wrap("spill sorted run", werr);
  if (error werr = w.flush()) return error::wrap("spill sorted run", werr);
  mem_.clear();
  mem_.shrink_to_fit();
  memBytes_ = 0;
  runs_.push_back(std::move(f));
  spilled_++;
  return error();
}

error externalSorter::merge(size_t from, size_t to, const recordFn& fn) {
  std::vector<std::unique_ptr<recordReader>> in;
  for (size_t i = from; i < to; i++) {
    if (error err = runs_[i]->seek(0)) return err;
    in.push_back(std::make_unique<recordReader>(*runs_[i]));
  }
  // The smallest key first; on equal keys the earlier run, which holds the earlier records.
  auto later = [&](size_t a, size_t b) {
    int c = in[a]->key.compare(in[b]->key);
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
  for (size_t i = 0; i < in.size(); i++) {
    auto [ok, err] = in[i]->next();
    if (err) return err;
    if (ok) heads.push(i);
  }
  while (!heads.empty()) {
    size_t i = heads.top();
    heads.pop();
    if (!fn(in[i]->key, in[i]->value)) return error();
    auto [ok, err] = in[i]->next();
    if (err) return err;
    if (ok) heads.push(i);
  }
  return error();
}

error externalSorter::drain(const recordFn& fn) {
  if (runs_.empty()) {
    std::stable_sort(mem_.begin(), mem_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : mem_)
      if (!fn(k, v)) break;
    mem_.clear();
    return error();
  }
  if (!mem_.empty())
    if (error err = spillMemory()) return err;
  // Too many runs to hold a buffer for each: each pass merges them fanIn at a time, in order,
  // so that records with equal keys keep the order they came in.
  while (runs_.size() > fanIn_) {
    std::vector<std::unique_ptr<file>> next;
    for (size_t from = 0; from < runs_.size(); from += fanIn_) {
      size_t to = std::min(from + fanIn_, runs_.size());
      if (to - from == 1) {
        next.push_back(std::move(runs_[from]));
        continue;
      }
      auto [f, err] = spill_();
      if (err) return error::wrap("spill sorted run", err);
      recordWriter w(*f);
      error werr;
      error merr = merge(from, to, [&](std::string_view k, std::string_view v) {
        werr = w.add(k, v);
        return !werr;
      });
      if (!werr) werr = w.flush();
      if (merr || werr) return error::wrap("merge sorted runs", merr ? merr : werr);
      // The merged runs' files go as soon as their records are in the new one.
      for (size_t i = from; i < to; i++) runs_[i].reset();
      next.push_back(std::move(f));
      spilled_++;
    }
    runs_ = std::move(next);
  }
  error err = merge(0, runs_.size(), fn);
  runs_.clear();
  return err ? error::wrap("merge sorted runs", err) : error();
}

}  // namespace ks

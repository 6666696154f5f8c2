#include "analytics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qz::analytics {

namespace {

// Ascending, with NaN after every number, so that the order stays strict and
// weak whatever arrives.
bool valueLess(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

}  // namespace

QuantileStream::QuantileStream(std::vector<double> targets) : targets_(std::move(targets)) {}

QuantileStream QuantileStream::NewTargeted(std::vector<double> targets) { return QuantileStream(std::move(targets)); }

void QuantileStream::SetEpsilon(double eps) { epsilon_ = eps; }

double QuantileStream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (const double q : targets_) {
    const double f = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    if (f < m) m = f;
  }
  return m;
}

void QuantileStream::Insert(double v) {
  b_.push_back({v, 1, 0});
  sorted_ = false;
  ++count_;
  if (b_.size() >= kBufferCap) {
    flush();
    compress();
  }
}

void QuantileStream::flush() {
  if (!sorted_) {
    std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& c) { return valueLess(a.value, c.value); });
    sorted_ = true;
  }
  merge();
  b_.clear();
}

// Walks the summary once, placing each buffered sample before the first
// entry of greater value. A sample placed inside the summary gets the error
// allowance at its rank; one placed after the end is exact (delta 0).
void QuantileStream::merge() {
  merged_.clear();
  merged_.reserve(l_.size() + b_.size());
  double r = 0;  // widths of the summary entries stepped over
  std::size_t i = 0;
  for (const Sample& s : b_) {
    while (i < l_.size() && !(l_[i].value > s.value)) {
      r += l_[i].width;
      merged_.push_back(l_[i++]);
    }
    if (i < l_.size()) {
      merged_.push_back({s.value, s.width, std::floor(invariant(r)) - 1});
    } else {
      merged_.push_back({s.value, s.width, 0});
    }
    // Later samples see the growing weight, and the rank counts what was
    // just placed: leaving its width out would understate every later rank
    // and let compress fold far too much.
    n_ += s.width;
    r += s.width;
  }
  merged_.insert(merged_.end(), l_.begin() + static_cast<std::ptrdiff_t>(i), l_.end());
  std::swap(l_, merged_);
}

// From the top down, folds an entry into its upper neighbour while their
// combined width and error stay within the allowance at that rank.
void QuantileStream::compress() {
  if (l_.size() < 2) return;
  std::size_t xi = l_.size() - 1;  // where the current upper entry x goes
  Sample x = l_[xi];
  double r = n_ - 1 - x.width;
  for (std::size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    if (c.width + x.width + x.delta <= invariant(r)) {
      x.width += c.width;
    } else {
      l_[xi--] = x;  // xi > k: only entries already read are overwritten
      x = c;
    }
    r -= c.width;
  }
  l_[xi] = x;
  l_.erase(l_.begin(), l_.begin() + static_cast<std::ptrdiff_t>(xi));
}

double QuantileStream::Query(double q) {
  if (!l_.empty()) {
    // Compressed as after any merge: a merge leaves the new low entries with
    // wide allowances that only compress brings back in line.
    flush();
    compress();
    return querySummary(q);
  }
  if (b_.empty()) return 0;
  // The truncated rank, as an index; out-of-range q is clamped to the ends.
  const double pos = static_cast<double>(b_.size()) * q;
  std::size_t index = 0;
  if (pos >= static_cast<double>(b_.size())) {
    index = b_.size();
  } else if (pos >= 1) {
    index = static_cast<std::size_t>(pos);
  }
  if (index > 0) --index;
  if (index >= b_.size()) index = b_.size() - 1;
  if (!sorted_) {
    std::sort(b_.begin(), b_.end(), [](const Sample& a, const Sample& c) { return valueLess(a.value, c.value); });
    sorted_ = true;
  }
  return b_[index].value;
}

double QuantileStream::querySummary(double q) const {
  const double t = std::ceil(q * n_);
  const double limit = t + std::ceil(invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;  // widths of the entries before p
  for (std::size_t i = 1; i < l_.size(); ++i) {
    const Sample& c = l_[i];
    if (r + c.width + c.delta > limit) return p->value;
    r += p->width;
    p = &c;
  }
  return p->value;
}

std::size_t QuantileStream::MemoryBytes() const {
  return sizeof(*this) + targets_.capacity() * sizeof(double) +
         (l_.capacity() + b_.capacity() + merged_.capacity()) * sizeof(Sample);
}

void QuantileStream::Trim() {
  std::vector<Sample>().swap(merged_);
  l_.shrink_to_fit();
  b_.shrink_to_fit();
}

void QuantileStream::Reset() {
  l_.clear();
  b_.clear();
  n_ = 0;
  count_ = 0;
}

}  // namespace qz::analytics

// A streaming estimate of chosen quantiles (here the 99th percentile of query
// latency) in small, bounded memory: a biased-quantile summary for targeted
// quantiles, accurate near the targets and coarse elsewhere.
//
// Inserts go to a buffer of 500 values; a full buffer is sorted, merged into
// the summary and the summary compressed, so Insert is amortised cheap.
// Until the first merge a query reads the buffer itself, exactly. A query on
// an empty stream returns 0.
//
// Memory follows what the stream has seen: the buffer grows with the values
// inserted (up to 500 of 24 bytes), nothing is reserved up front.
//
// Not synchronised: the owning task (the metrics task) resets the stream at
// every interval.
#pragma once

#include <cstddef>
#include <vector>

namespace qz::analytics {

class QuantileStream {
 public:
  // A stream for the given target quantiles, with epsilon 0.01.
  static QuantileStream NewTargeted(std::vector<double> targets);

  // The allowed error; smaller keeps more of the summary.
  void SetEpsilon(double eps);
  void Insert(double v);
  // The value at quantile q (0 ≤ q ≤ 1).
  double Query(double q);
  // Forgets every value; the buffers keep their capacity.
  void Reset();
  // Gives back the buffers' spare capacity (the values and answers stay).
  void Trim();
  // Values inserted since the last reset.
  std::size_t Count() const { return count_; }
  // Entries in the merged summary: how much memory the stream holds.
  std::size_t SummaryLen() const { return l_.size(); }
  // Bytes the stream holds: the object and the capacity of its buffers.
  std::size_t MemoryBytes() const;

 private:
  struct Sample {
    double value, width, delta;
  };
  static constexpr std::size_t kBufferCap = 500;

  explicit QuantileStream(std::vector<double> targets);
  // The summary's error allowance at rank r for the current weight n.
  double invariant(double r) const;
  void flush();
  void merge();
  void compress();
  double querySummary(double q) const;

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;               // total weight merged into l_
  std::vector<Sample> l_;      // ascending by value
  std::vector<Sample> b_;      // insertion buffer
  std::vector<Sample> merged_; // scratch for merge, kept for its capacity
  bool sorted_ = true;         // b_ is in ascending order
  std::size_t count_ = 0;
};

}  // namespace qz::analytics

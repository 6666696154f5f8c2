#include "analytics/ewma.h"

namespace qz::analytics {

void SimpleEWMA::Add(double x) {
  // An exact 0 means "no sample yet", so a 0 sample is replaced by the next.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * 0.06451612903225806 + value_ * 0.935483870967742;  // 2/31, 1 - 2/31
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
    return;
  }
  if (count_ == kWarmupSamples) {
    // Warm-up over: start from the mean of the warm-up samples.
    count_ = kWarmupSamples + 1;
    value_ /= kWarmupSamples;
  }
  value_ = x * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(age);
}

}  // namespace qz::analytics

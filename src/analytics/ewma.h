// Exponentially weighted moving averages, as used by the robust task runner
// to smooth its crash rate.
//
// An average over age N weighs each new sample by 2 / (N + 1). Age 30 gets
// the SimpleEWMA, which starts from its first non-zero sample; any other age
// a VariableEWMA, which reads 0 until it has seen 10 samples plus one and
// starts from their mean.
//
// Not synchronised: each average belongs to the runner that made it.
#pragma once

#include <cstdint>
#include <memory>

namespace qz::analytics {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
  // Replaces the value (and ends any warm-up).
  virtual void Set(double x) = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }
  void Set(double x) override { value_ = x; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  static constexpr std::uint8_t kWarmupSamples = 10;

  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double x) override;
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }
  void Set(double x) override;

 private:
  double decay_;
  double value_ = 0;
  std::uint8_t count_ = 0;  // samples seen during warm-up, then kWarmupSamples + 1
};

std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qz::analytics

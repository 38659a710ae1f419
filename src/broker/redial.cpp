#include "broker/redial.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::broker::detail {

RedialPlan::RedialPlan(std::chrono::milliseconds interval, std::chrono::milliseconds ceiling)
    : interval_(std::max(interval, std::chrono::milliseconds(1))),
      ceiling_(std::max(ceiling, interval_)) {}

std::chrono::milliseconds RedialPlan::NextPause(double draw) {
  if (!(draw >= 0.0)) draw = 0.0;  // also NaN
  if (draw >= 1.0) draw = std::nextafter(1.0, 0.0);
  // The window's upper end: 2 x interval, doubled for each failure, at most the ceiling (the
  // shift stops long before it could overflow); its lower end half of that, never below the
  // interval.
  using Rep = std::chrono::milliseconds::rep;
  const Rep upper =
      std::min<Rep>(ceiling_.count(), interval_.count() * (Rep{2} << std::min(failures_, 20)));
  const Rep lower = std::min(upper, std::max<Rep>(interval_.count(), upper / 2));
  failures_ = std::min(failures_ + 1, 20);
  const auto width = static_cast<double>(upper - lower);
  return std::chrono::milliseconds(lower + static_cast<Rep>(draw * width));
}

}  // namespace quorvel::broker::detail

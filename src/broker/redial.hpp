#pragma once
// When the link dials again after it lost its connection.
//
// A fleet of boxes loses its broker together (a node dies, the cluster restarts, the balancer in
// front of it restarts). Redialling at one fixed beat, every box would hit the cluster in the same
// second, again and again. So each pause is drawn at random from a window: after a loss from
// [interval, 2 x interval), and every failed dial doubles the window, up to [ceiling / 2,
// ceiling); the first dial that succeeds starts over. With the daemon's 5 s and 60 s a fleet
// spreads over 5 s after a loss, and a long outage costs the cluster about one dial per box a
// minute instead of twelve.

#include <chrono>

namespace quorvel::broker::detail {

class RedialPlan {
 public:
  RedialPlan(std::chrono::milliseconds interval, std::chrono::milliseconds ceiling);

  // The pause before the next dial, after a lost connection or a failed dial; each call counts
  // one more. `draw` is uniform in [0, 1) (any value is brought into that range).
  std::chrono::milliseconds NextPause(double draw);
  // A dial succeeded: the next loss starts again at the first window.
  void Connected() { failures_ = 0; }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds ceiling_;
  int failures_ = 0;
};

}  // namespace quorvel::broker::detail

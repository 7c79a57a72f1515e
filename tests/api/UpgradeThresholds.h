// The upgrade steps' thresholds for the upgrade tests: every version after
// which a step is due, in the order of the table of steps.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace upgradetest {

// Every threshold, in order.
inline const std::vector<std::string> kThresholds = {
    "7.1.3",   "7.4.6",   "7.4.7",   "7.6.1",   "7.6.3",   "7.7.2",    "8.2.10",  "8.2.13",  "8.3.11",
    "8.3.12",  "8.3.13",  "8.3.14",  "8.3.15",  "8.3.16",  "8.3.17",   "8.5.2",   "8.5.2-9", "8.5.3",
    "8.5.3-7", "8.5.3-11", "8.5.6-1", "8.5.6-2", "8.5.7-5", "8.5.7-6", "8.6.9",   "8.9.0-1", "8.9.2",
    "8.9.3-4", "8.9.3-6", "8.9.3-8", "8.9.5-3", "8.9.7-6", "9.1.5-8", "9.1.6-2", "9.3"};

// The place of a threshold in kThresholds (its size when absent).
inline size_t ThresholdPosition(const std::string& threshold) {
  return size_t(std::find(kThresholds.begin(), kThresholds.end(), threshold) - kThresholds.begin());
}

}  // namespace upgradetest

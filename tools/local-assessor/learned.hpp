#pragma once
// The learned part of the assessor: a logistic regression over the hashed n-gram features of
// the normalised text (features.hpp), trained when the project is built (scamscope-train, on
// the labelled messages in tests/data/; see cmake/assessor.cmake). Each feature of a text
// counts as featureValue(number of features), as in training.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace scamscope::assessor {

struct LearnedModel {
  std::span<const std::uint32_t> buckets;  // sorted
  std::span<const float> weights;          // weights[k] belongs to buckets[k]
  double bias = 0;
};

// The model trained at build time.
[[nodiscard]] const LearnedModel& builtInModel();

// The model's log-odds that the normalised text is a scam.
[[nodiscard]] double learnedLogOdds(const LearnedModel& model, std::string_view normalised);

}  // namespace scamscope::assessor

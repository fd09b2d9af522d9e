// Cosine similarity as consolidation and the host utilities use it: vectors of
// different lengths are compared over the shorter length but normalised by
// their full lengths, so a truncated vector never looks more similar than it is.
#pragma once

#include <span>

namespace korvane {

// 0.0 when either vector has norm 0.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace korvane

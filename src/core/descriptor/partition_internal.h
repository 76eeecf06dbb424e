// The partition check as the composite head calls it at finish, and the
// parts of it its tests and benchmarks reach on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/descriptor/composite.h"
#include "core/result.h"

namespace quilix::composite_internal {

// Whether `boxes` (each inside the head, all of the head's rank) tile the
// head: CompositePartitionOverlap for the first overlapping pair in the
// error's order, else CompositePartitionGap where they leave part of it
// uncovered. `poll` is asked all along; a stop is CompositeCheckInterrupted.
Status check_partition(const std::vector<uint64_t>& head_shape, const std::vector<CompositeHead::Box>& boxes,
                       const StopPoll& poll);

// The first overlapping pair of partition boxes (all of one rank) in the
// order the error names them (the lowest i that overlaps any other box, then
// the lowest j it overlaps), or nothing when no two overlap. `direct_limit`
// overrides the number of boxes on either side below which the search
// compares them all; a small one sends more of the search through its
// splitting steps. `work_limit` overrides the work the search may spend
// before it gives up and compares the pairs one by one in the error's
// order; 0 goes straight to those comparisons. `counted` is called where
// the check would ask its poll, once per so many units of work.
std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<CompositeHead::Box>& boxes,
                                                       std::optional<size_t> direct_limit = std::nullopt,
                                                       std::optional<uint64_t> work_limit = std::nullopt,
                                                       const std::function<void()>& counted = {});

// The same, judging only the pairs with at least one box listed in `among`
// (ascending).
std::optional<std::pair<size_t, size_t>> first_overlap_among(const std::vector<CompositeHead::Box>& boxes,
                                                             const std::vector<size_t>& among,
                                                             std::optional<size_t> direct_limit = std::nullopt,
                                                             std::optional<uint64_t> work_limit = std::nullopt,
                                                             const std::function<void()>& counted = {});

// The secret keys of one check's fingerprint.
struct CoverKeys {
  uint64_t k0, k1;
};

// A box's fingerprint: the product over dimensions k of
// g_k(origin_k) - g_k(origin_k + extent_k) modulo the prime 2^61 - 1, where
// g_k(c) is a keyed hash of k and the 65-bit coordinate c. This is the
// linear functional that maps the step function starting at c in dimension
// k to g_k(c), applied to the box's indicator (the product over dimensions
// of the step at its start minus the step at its end). Steps at distinct
// coordinates are linearly independent, so two sums of indicators are equal
// exactly when their expansions into products of steps are; when they are
// not, the difference of the fingerprints is a non-zero polynomial of degree
// at most the rank in the g values, with integer coefficients smaller than
// the prime in size when there are fewer boxes than 2^61, and it vanishes
// at random g values with probability at most rank * 9 / 2^64.
uint64_t box_fingerprint(std::span<const uint64_t> origin, std::span<const uint64_t> extent,
                         const CoverKeys& keys);

// The sum of the boxes' fingerprints modulo the prime.
uint64_t cover_fingerprint(const std::vector<CompositeHead::Box>& boxes, const CoverKeys& keys);

}  // namespace quilix::composite_internal

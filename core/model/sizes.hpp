#pragma once
// Sizes that cross from Python into the 32-bit layout arithmetic.

#include <Eigen/Core>
#include <cstdint>

namespace analytic_quorvin {

/// A count as a 32-bit int; a count that does not fit is an allocation that
/// cannot succeed, so it throws std::bad_alloc (MemoryError in Python).
int to_int_size(std::int64_t count);

/// Throws std::bad_alloc unless a rows x cols matrix of doubles could exist:
/// the column count fits the 32-bit layout and the bytes fit physical memory.
/// Asking the allocator first would let the kernel overcommit and the fill
/// loop run for minutes before failing.
void require_matrix_fits(std::int64_t rows, std::int64_t cols);

}  // namespace analytic_quorvin

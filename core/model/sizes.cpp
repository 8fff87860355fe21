/*
 * Turns sizes that could not be held into std::bad_alloc before an allocation is tried, judging by
 * installed rather than free memory.
 */
#include "sizes.hpp"

#include <unistd.h>

#include <limits>
#include <new>

namespace analytic_quorvin {

int to_int_size(std::int64_t count) {
    if (count < 0 || count > std::numeric_limits<int>::max()) throw std::bad_alloc();
    return static_cast<int>(count);
}

namespace {

std::int64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(pages) * page_size;
}

}  // namespace

void require_matrix_fits(std::int64_t rows, std::int64_t cols) {
    to_int_size(cols);
    if (rows == 0 || cols == 0) return;
    const std::int64_t max_elements = physical_memory_bytes() / static_cast<std::int64_t>(sizeof(double));
    // Dividing keeps rows * cols from overflowing, and the return above keeps the divisor nonzero:
    // with 2^30 max_elements, 2^20 columns allow 1024 rows.
    if (rows > max_elements / cols) throw std::bad_alloc();
}

}  // namespace analytic_quorvin

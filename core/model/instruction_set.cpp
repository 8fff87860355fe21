/*
 * Settles once per process which compiled version of the hot loops runs; the environment override
 * is read before the processor is asked, and later changes to that variable have no effect.
 */
#include "instruction_set.hpp"

#include <cstdlib>
#include <cstring>

namespace analytic_quorvin {

namespace {

bool choose_avx2() {
    const char* forced = std::getenv("QUORVIN_KERNELS");
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return false;
#ifdef QUORVIN_AVX2_VERSION
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

bool use_avx2() {
    static const bool chosen = choose_avx2();  // once per process, thread-safe
    return chosen;
}

const char* kernel_version() { return use_avx2() ? "avx2" : "baseline"; }

}  // namespace analytic_quorvin

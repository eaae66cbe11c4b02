// Counts heap allocations of the whole process (operator new in every form
// and malloc, calloc, realloc), so that a benchmark can show that the record
// path allocates nothing.
#ifndef ZQ_BENCHMARKS_ZQ_ALLOCATION_COUNTER_H_
#define ZQ_BENCHMARKS_ZQ_ALLOCATION_COUNTER_H_

#include <cstdint>

// Allocations since the process started.
uint64_t ZqAllocationCount();

#endif  // ZQ_BENCHMARKS_ZQ_ALLOCATION_COUNTER_H_

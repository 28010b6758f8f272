#pragma once
// oneTBB's parallel_for, except under ThreadSanitizer, where the chunks run one
// after another on the calling thread.
//
// oneTBB's library is not instrumented, so ThreadSanitizer cannot see a task,
// nor the memory its small-object pool recycles, pass from one worker to
// another: it reports races inside oneTBB's own inline partitioner code and on
// everything the chunks share, none of them real. Annotating our body's fork
// and join would not cover oneTBB's task objects. The range is still cut down
// to pieces no longer divisible, as oneTBB's finest partitioning would cut it. What is
// given up under ThreadSanitizer: chunks of one loop are not checked against
// each other; the application's own threads stay concurrent and checked.
// Callers link TBB::tbb.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define QUARN_PARALLEL_FOR_SERIAL 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_PARALLEL_FOR_SERIAL 1
#endif
#endif

namespace quarn {

namespace detail {

template <typename Range, typename Body>
void run_chunks_in_order(Range range, const Body& body) {
  if (range.is_divisible()) {
    Range right(range, tbb::split());
    run_chunks_in_order(std::move(range), body);
    run_chunks_in_order(std::move(right), body);
  } else {
    body(range);
  }
}

}  // namespace detail

template <typename Range, typename Body>
void parallel_for(const Range& range, const Body& body) {
#if defined(QUARN_PARALLEL_FOR_SERIAL)
  detail::run_chunks_in_order(range, body);
#else
  tbb::parallel_for(range, body);
#endif
}

}  // namespace quarn

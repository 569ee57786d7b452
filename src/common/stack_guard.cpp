// The guard of every recursive walk that runs in C++ frames.
//
// Each level of such a walk reaches the next through the interpreter's call
// machinery, so one level costs far more C stack than a level of the same walk
// written in Python. The interpreter's recursion limit counts levels, not
// bytes: it may be raised far beyond what the stack holds, and a thread may
// have a stack much smaller than the main thread's. So the guard also measures
// the C stack that the current thread has left.
#include "sylvane.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace sylvane {

namespace {

#if defined(__linux__)

// The part of a thread's stack that a walk may fill, and the reserve kept
// below it.
struct StackBounds {
  bool known = false;
  std::uintptr_t low = 0;   // lowest usable address (the stack grows down)
  std::uintptr_t high = 0;  // where the stack starts
  std::size_t reserve = 0;  // bytes kept free below the deepest walk level
};

// The reserve has to hold, below the deepest level that the guard lets in,
// the rest of that level on its way to the next guard, the work done at a
// leaf (torch operations, building a block, Python code of the host or the
// user, printing) and the unwinding of the RecursionError. A quarter of the
// stack keeps most of a small thread stack for the walk; the floor covers the
// leaf work on the smallest stacks a thread may have, the ceiling keeps a big
// stack for the walk. A sanitizer build's frames are several times their
// usual size, the leaf's work included.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFrameScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kFrameScale = 4;
#else
constexpr std::size_t kFrameScale = 1;
#endif
#else
constexpr std::size_t kFrameScale = 1;
#endif
constexpr std::size_t kReserveFloor = kFrameScale * (std::size_t{16} << 10);
constexpr std::size_t kReserveCeiling = std::size_t{256} << 10;

std::size_t reserve_for(std::size_t stack_size) {
  std::size_t reserve = stack_size / 4;
  if (reserve < kReserveFloor) reserve = kReserveFloor;
  if (reserve > kReserveCeiling) reserve = kReserveCeiling;
  return reserve;
}

StackBounds query_bounds() {
  StackBounds bounds;
  // Gives the bounds of any thread, the main thread's (from its stack limit)
  // included; the reported size leaves the guard page out.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* address = nullptr;
  std::size_t size = 0;
  const bool ok = pthread_attr_getstack(&attr, &address, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!ok || address == nullptr || size == 0) return bounds;
  bounds.known = true;
  bounds.low = reinterpret_cast<std::uintptr_t>(address);
  bounds.high = bounds.low + size;
  bounds.reserve = reserve_for(size);
  return bounds;
}

const StackBounds& this_thread_stack() {
  thread_local const StackBounds bounds = query_bounds();
  return bounds;
}

// Whether the current thread's stack has no more room than the reserve.
// Where the bounds are unknown, or the code runs on a stack of its own (a
// coroutine library may switch stacks), the interpreter's guard stands alone.
bool stack_runs_low() {
  const StackBounds& stack = this_thread_stack();
  if (!stack.known) return false;
  // The frame's own address, not that of a local: a sanitizer may keep
  // locals on a heap-allocated fake stack.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (here < stack.low || here > stack.high) return false;
  return here - stack.low <= stack.reserve;
}

#else

// No query for the current thread's stack here: the interpreter's guard
// stands alone.
bool stack_runs_low() { return false; }

#endif

}  // namespace

RecursionGuard::RecursionGuard(const char* where) {
  if (stack_runs_low()) {
    raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
  }
  if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

}  // namespace sylvane

// Runs a piece of a test on a thread with a small stack, the size of worker threads on macOS, so
// that a walk that recurses once per nesting level of its input shows as a crash on any system.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <system_error>
#include <utility>

namespace kestova::testkit {

// Stack of a macOS worker thread.
inline constexpr std::size_t SMALL_STACK = 512 * 1024;

// Runs f on a new thread with a stack of the given size and waits for it; rethrows what f threw.
template <class F>
void on_small_stack(F&& f, std::size_t stack_bytes = SMALL_STACK) {
  std::exception_ptr error;
  auto body = [&] {
    try {
      std::forward<F>(f)();
    } catch (...) {
      error = std::current_exception();
    }
  };
  using Body = decltype(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<Body*>(arg))();
        return nullptr;
      },
      &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  pthread_join(thread, nullptr);
  if (error) std::rethrow_exception(error);
}

}  // namespace kestova::testkit

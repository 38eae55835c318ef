// What the fuzz targets share: a check that stops the run with a message when an invariant
// breaks, and the reading of an input as a status code and a body.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "tests/platform/small_stack.h"

namespace kestova::fuzz {

// Stops the run: libFuzzer keeps the input that got here as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// True when text is valid UTF-8.
inline bool valid_utf8(std::string_view text) { return utf8_sanitize(text) == text; }

// True when message is the JSON reader's own.
inline bool is_reader_error(std::string_view message) { return message.starts_with("[json.exception."); }

// Checks what a message of the JSON reader quotes of the reply: valid UTF-8 of at most max_chars
// characters.
inline void check_reader_quote(std::string_view message, std::size_t max_chars) {
  for (const std::string_view mark : {"last read: '", "number overflow parsing '"}) {
    const std::size_t at = message.find(mark);
    if (at == std::string_view::npos) continue;
    const std::string_view quoted = message.substr(at + mark.size());
    check(valid_utf8(quoted), "the reader's quote of the reply is not valid UTF-8", message);
    check(utf8_length(quoted) <= max_chars, "the reader's quote of the reply is not cut", message);
    return;
  }
}

// One thread with the stack of a macOS worker thread, kept for the whole run: starting a thread
// per input would cost more than most inputs do.
class TaskStackThread {
 public:
  TaskStackThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, testkit::SMALL_STACK);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          static_cast<TaskStackThread*>(self)->serve();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail("no thread for the inputs");
    pthread_detach(thread);
  }

  // Runs job on the thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [&] { return job_ == nullptr; });
  }

 private:
  [[noreturn]] void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;
};

// Runs one input on a thread with the stack of a macOS worker thread, where the program's tasks
// run: a walk that recurses once per nesting level of a reply shows as a crash at a depth that
// a short input reaches. The input's checks end the process on failure; nothing is thrown here.
inline void on_task_stack(const std::function<void()>& check_input) {
  // NOTE: never destroyed: at exit, destroying a condition variable that the thread still waits
  // on would block.
  static TaskStackThread* const thread = new TaskStackThread();
  thread->run(check_input);
}

// One reply of a service: the first byte picks the status (mostly 200, sometimes a neighbour
// such as 201 or 204, or a server error), the rest is the body.
struct FuzzReply {
  long status = 200;
  std::string body;
};

inline FuzzReply reply_of(const std::uint8_t* data, std::size_t size) {
  FuzzReply reply;
  if (size == 0) return reply;
  const std::uint8_t pick = data[0];
  if (pick >= 0xF8) {
    reply.status = 500 + (pick - 0xF8);
  } else if (pick >= 0xF0) {
    reply.status = 196 + (pick - 0xF0);
  }
  reply.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  return reply;
}

}  // namespace kestova::fuzz

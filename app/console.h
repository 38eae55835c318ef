// The console log and the Enter prompt, and the program-wide values of the frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/version.h"
#include "hotkey/chord.h"
#include "platform/clock.h"
#include "platform/os.h"

namespace kestova {

inline constexpr const char* CLIENT_VERSION = KESTOVA_VERSION;
inline constexpr const char* HOTKEY = DEFAULT_HOTKEY;

// Bytes of console output that may wait for a console that does not take them; lines past it
// are dropped and counted.
inline constexpr std::size_t CONSOLE_QUEUE_BYTES = 4u << 20;
// Longest wait for the console when the run ends.
inline constexpr double EXIT_FLUSH_S = 3.0;

// Hands text, in order, to one writer thread, so that a console that stops taking output (a
// QuickEdit selection, a pipe nobody reads) never stops the threads that log.
class ConsoleWriter {
 public:
  // Writes one piece of text; false when it was lost. May block as long as the console does.
  using Sink = std::function<bool(std::string_view)>;

  explicit ConsoleWriter(Sink sink, std::size_t max_queued_bytes = CONSOLE_QUEUE_BYTES);
  // Writes what is queued, then ends the writer thread.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues text behind everything queued before; never waits for the console. Text that does
  // not fit into the queue is dropped, and a line naming how many were dropped follows later.
  void write(std::string text);
  // Waits until everything queued before the call has been handed to the console.
  void flush();
  // Waits as flush does, at most seconds on clock; returns whether everything is out.
  bool flush(Clock& clock, double seconds);

 private:
  void run();
  // Hands one piece to the sink and wakes the flushes it completes.
  void deliver(std::string text);

  Sink sink_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t dropped_ = 0;
  std::uint64_t queued_count_ = 0;   // pieces ever queued
  std::uint64_t written_count_ = 0;  // pieces the sink has finished with
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Signal>>> flushes_;
  bool stop_ = false;
  bool direct_ = false;  // no writer thread could be started: writes go straight to the sink
  std::thread thread_;
};

// Queues "[%Y-%m-%d %H:%M:%S] " + msg + a line break for standard output and returns at once;
// one writer thread writes the lines in the order of the calls. Any failure is swallowed.
// Callable from any thread.
void log(const std::string& msg);

// Queues one log line per message, all with the same stamp, as one piece of output, so that no
// line of another thread lands among them (a QR code). Callable from any thread.
void log_lines(const std::vector<std::string>& msgs);

// Builds the log line for msg at time t, as log writes it.
std::string log_line(std::time_t t, std::string_view msg);

// Builds the log lines of msgs at time t, as log_lines writes them.
std::string log_lines_text(std::time_t t, const std::vector<std::string>& msgs);

// Waits until every line logged so far is written, at most seconds on clock; returns whether
// they all are.
bool console_flush(Clock& clock, double seconds);

// Writes every line logged so far, then "按回车退出…", and waits for a line; end of input and
// Ctrl+C end the wait too.
void pause_exit();

}  // namespace kestova

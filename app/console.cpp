#include "app/console.h"

#include <system_error>

#include "platform/console.h"

namespace kestova {

namespace {

// Builds the line that says how many lines a blocked console missed.
std::string dropped_line(std::size_t count) {
  return log_line(std::time(nullptr), "（控制台输出受阻，" + std::to_string(count) + " 条日志未能显示）");
}

// Returns the writer of the process, never destroyed: detached task threads may log while it ends.
ConsoleWriter& console_writer() {
  static ConsoleWriter* writer = new ConsoleWriter([](std::string_view text) { return platform::console_write(text); });
  return *writer;
}

}  // namespace

ConsoleWriter::ConsoleWriter(Sink sink, std::size_t max_queued_bytes)
    : sink_(std::move(sink)), max_bytes_(max_queued_bytes) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // NOTE: without a thread of its own the console is written by the caller, as it always was.
    direct_ = true;
  }
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConsoleWriter::write(std::string text) {
  if (direct_) {
    sink_(text);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (queued_bytes_ + text.size() > max_bytes_ && !queue_.empty()) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      std::string notice = dropped_line(dropped_);
      dropped_ = 0;
      queued_bytes_ += notice.size();
      queue_.push_back(std::move(notice));
      ++queued_count_;
    }
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    ++queued_count_;
  }
  wake_.notify_one();
}

void ConsoleWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t mark = queued_count_;
  wake_.wait(lock, [&] { return written_count_ >= mark || direct_; });
}

bool ConsoleWriter::flush(Clock& clock, double seconds) {
  auto done = std::make_shared<Signal>();
  {
    std::lock_guard lock(mutex_);
    if (direct_ || written_count_ >= queued_count_) return true;
    flushes_.emplace_back(queued_count_, done);
  }
  return clock.wait(*done, seconds);
}

void ConsoleWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is out
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= text.size();
    lock.unlock();
    deliver(std::move(text));
    lock.lock();
    ++written_count_;
    if (queue_.empty() && dropped_ > 0) {
      // The console took everything again: say what it missed, in the place it was missed.
      queue_.push_back(dropped_line(dropped_));
      queued_bytes_ += queue_.back().size();
      dropped_ = 0;
      ++queued_count_;
    }
    for (auto it = flushes_.begin(); it != flushes_.end();) {
      if (it->first <= written_count_) {
        it->second->set();
        it = flushes_.erase(it);
      } else {
        ++it;
      }
    }
    wake_.notify_all();  // the untimed flushes
  }
}

void ConsoleWriter::deliver(std::string text) {
  try {
    sink_(text);
  } catch (...) {
    // The console is best effort: a line that cannot be written is lost.
  }
}

std::string log_line(std::time_t t, std::string_view msg) {
  std::tm tm{};
  char stamp[32] = "0000-00-00 00:00:00";
  if (platform::local_time(t, tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(msg.size() + 24);
  line += '[';
  line += stamp;
  line += "] ";
  line += msg;
  line += '\n';
  return line;
}

std::string log_lines_text(std::time_t t, const std::vector<std::string>& msgs) {
  std::string text;
  for (const auto& msg : msgs) text += log_line(t, msg);
  return text;
}

void log(const std::string& msg) {
  try {
    console_writer().write(log_line(std::time(nullptr), msg));
  } catch (...) {
    // The console is best effort: a line that cannot be queued is lost.
  }
}

void log_lines(const std::vector<std::string>& msgs) {
  try {
    if (!msgs.empty()) console_writer().write(log_lines_text(std::time(nullptr), msgs));
  } catch (...) {
    // The console is best effort: lines that cannot be queued are lost.
  }
}

bool console_flush(Clock& clock, double seconds) {
  try {
    return console_writer().flush(clock, seconds);
  } catch (...) {
    return false;
  }
}

void pause_exit() {
  try {
    // The prompt goes through the queue too, so that it stands under every line logged before.
    ConsoleWriter& writer = console_writer();
    writer.write("按回车退出…");
    writer.flush();
    std::string ignored;
    platform::console_read_line(ignored);
  } catch (...) {
  }
}

}  // namespace kestova

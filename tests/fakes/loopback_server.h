// A tiny HTTP/1.1 server on 127.0.0.1 for tests: it keeps every request exactly as it came
// (header order and spelling included) and answers from a script of replies, each of which can
// be late, never come, lie about its length or stream a large body. A HEAD (a client opening a
// connection ahead of its calls) is answered 405 on a kept connection, counted apart, and takes
// no reply of the script. A client's "Connection: close" and a chunked request body end the
// connection after the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestova::fakes {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Returns the value of the first header line with this name (any case), or nothing.
std::optional<std::string> header_value(const HeaderLines& headers, std::string_view name);
// Counts the header lines with this name (any case).
std::size_t header_count(const HeaderLines& headers, std::string_view name);

struct Request {
  std::string head;  // request line and header lines as received, up to the blank line
  std::string method;
  std::string target;
  HeaderLines headers;  // in the order received
  std::string body;

  // Returns the value of the first header with this name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
  // Counts the headers with this name (any case).
  std::size_t count(std::string_view name) const { return header_count(headers, name); }
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines, as given
  std::size_t filler = 0;                                    // bytes of 'x' streamed after body
  std::optional<std::size_t> content_length;                 // announced length; by default the real one
  bool close_delimited = false;                              // no Content-Length: the body ends at close
  double delay = 0;                                          // seconds before replying; < 0: never reply
  bool unanswered = false;                                   // after the delay, closed without a reply
  std::optional<std::size_t> reset_after;                    // bytes of the body sent, then a reset (RST)
  double drip = 0;  // > 0: the body one byte at a time, this many seconds apart
  // What becomes of the connection after the reply: kept for the next request (HTTP/1.1
  // keep-alive, as real servers do), closed as announced ("Connection: close"), dropped at once
  // although the reply let it stay open, or kept and then dropped without a reply when the next
  // request comes in on it (a server that closed it while idle, just as the client sent). Only
  // a reply with its true length, not reset and not dripped, can keep it.
  enum class After { keep, close, drop, stale };
  After after = After::keep;
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const Request&, std::size_t index)>;

  // Starts listening on 127.0.0.1:port (0: an ephemeral one) and answers every request with
  // handler, or with the scripted replies when there is none. A handler may block, as a long
  // poll does, as long as it returns once the server's owner tells it to stop.
  explicit LoopbackServer(Handler handler = {}, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing slash.
  std::string url() const;

  // Answers the following requests with these replies in turn; the last one repeats.
  void script(std::vector<Reply> replies);
  // Answers every following request with this reply.
  void reply(Reply r) { script({std::move(r)}); }

  std::vector<Request> requests() const;
  // Counts the connections accepted so far.
  std::size_t connections() const;
  // Counts the HEAD requests so far.
  std::size_t heads() const;
  // Holds every following reply to a HEAD this many seconds.
  void delay_heads(double seconds);
  // Closes a kept connection that has carried no request this long, as front ends do.
  void close_idle_after(std::chrono::milliseconds idle);
  // Waits until at least n requests have come in, at most seconds; returns whether they have.
  bool wait_for_requests(std::size_t n, double seconds) const;

  // Stops accepting, wakes replies that wait, closes every connection and joins its threads.
  void stop();

 private:
  void accept_loop();
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void serve(int fd, Worker& worker);
  Reply next_reply(const Request& request, std::size_t index);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::list<Worker> workers_;  // finished ones are joined as new connections come
  std::vector<int> open_fds_;
  std::vector<Reply> script_{Reply{}};
  std::vector<Request> requests_;
  std::size_t connections_ = 0;
  std::size_t heads_ = 0;
  double head_delay_ = 0;
  std::optional<std::chrono::milliseconds> idle_close_;
};

}  // namespace kestova::fakes

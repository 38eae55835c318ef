#include "tests/fakes/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace kestova::fakes {

namespace {

// Drops the white space between the colon and the value; what follows stays as sent.
std::string_view trim_front(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Sends all of data; returns false once the peer has gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Receives more bytes into data; false once the peer has gone.
bool receive(int fd, std::string& data) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Decodes a chunked body from the front of data, receiving as it needs; false when it is cut
// or malformed. What follows the body is not kept: the connection closes after the reply.
bool read_chunked(int fd, std::string& data, std::string& body) {
  std::size_t at = 0;
  for (;;) {
    std::size_t eol;
    while ((eol = data.find("\r\n", at)) == std::string::npos) {
      if (data.size() - at > 1024 || !receive(fd, data)) return false;
    }
    char* end = nullptr;
    const std::size_t size = std::strtoul(data.c_str() + at, &end, 16);
    if (end == data.c_str() + at) return false;
    at = eol + 2;
    if (size == 0) return true;
    while (data.size() < at + size + 2) {
      if (!receive(fd, data)) return false;
    }
    body.append(data, at, size);
    at += size + 2;
  }
}

// Splits the head into request line and headers; returns false when it is not HTTP.
bool parse_head(Request& r) {
  std::string_view rest = r.head;
  auto next_line = [&rest]() {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    return line;
  };
  const std::string_view request_line = next_line();
  const std::size_t sp1 = request_line.find(' ');
  const std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = request_line.substr(0, sp1);
  r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (!rest.empty()) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_front(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> header_value(const HeaderLines& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_icase(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t header_count(const HeaderLines& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [name](const auto& h) { return equals_icase(h.first, name); }));
}

LoopbackServer::LoopbackServer(Handler handler, int port) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string error = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::script(std::vector<Reply> replies) {
  if (replies.empty()) replies.emplace_back();
  std::lock_guard lock(mutex_);
  script_ = std::move(replies);
}

std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t LoopbackServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void LoopbackServer::delay_heads(double seconds) {
  std::lock_guard lock(mutex_);
  head_delay_ = seconds;
}

void LoopbackServer::close_idle_after(std::chrono::milliseconds idle) {
  std::lock_guard lock(mutex_);
  idle_close_ = idle;
}

bool LoopbackServer::wait_for_requests(std::size_t n, double seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return requests_.size() >= n; });
}

void LoopbackServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Joins the finished connections, so that a long run keeps few threads.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    open_fds_.push_back(fd);
    ++connections_;
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, fd, &worker] { serve(fd, worker); });
  }
}

Reply LoopbackServer::next_reply(const Request& request, std::size_t index) {
  if (handler_) return handler_(request, index);
  std::lock_guard lock(mutex_);
  return script_[std::min(index, script_.size() - 1)];
}

void LoopbackServer::serve(int fd, Worker& worker) {
  std::string data;  // bytes received and not yet taken as a request
  char buf[65536];
  bool drop_next = false;
  for (;;) {
    Request request;
    std::size_t head_end = std::string::npos;
    bool ok = true;
    std::optional<std::chrono::milliseconds> idle_close;
    {
      std::lock_guard lock(mutex_);
      idle_close = idle_close_;
    }
    if (data.empty() && idle_close) {
      pollfd idle{fd, POLLIN, 0};
      ok = ::poll(&idle, 1, static_cast<int>(idle_close->count())) > 0;
    }
    while (ok && (head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ok = data.size() < (1u << 20) && receive(fd, data);
    }
    // A connection the reply let stay open, closed as the next request comes in: a server
    // that dropped it while it was idle, just as the client sent on it.
    if (!ok || drop_next) break;
    request.head = data.substr(0, head_end + 2);
    data.erase(0, head_end + 4);
    if (!parse_head(request)) break;
    if (equals_icase(request.header("Expect").value_or(""), "100-continue")) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // The client's "Connection: close", or a chunked body whose end is not kept track of.
    bool last = equals_icase(request.header("Connection").value_or(""), "close");
    if (equals_icase(request.header("Transfer-Encoding").value_or(""), "chunked")) {
      if (!read_chunked(fd, data, request.body)) break;
      data.clear();
      last = true;
    } else {
      const std::size_t want = std::strtoul(request.header("Content-Length").value_or("0").c_str(), nullptr, 10);
      while (data.size() < want && receive(fd, data)) {
      }
      request.body = data.substr(0, want);
      data.erase(0, want);
    }
    if (request.method == "HEAD") {
      {
        std::unique_lock lock(mutex_);
        ++heads_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::duration<double>(head_delay_), [this] { return stopping_.load(); });
        if (stopping_) break;
      }
      if (!send_all(fd, "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n") || last) break;
      continue;
    }
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      requests_.push_back(request);
      changed_.notify_all();
    }
    const Reply r = next_reply(request, index);
    if (r.delay != 0) {
      std::unique_lock lock(mutex_);
      const auto stopped = [this] { return stopping_.load(); };
      if (r.delay < 0) {
        changed_.wait(lock, stopped);
      } else {
        changed_.wait_for(lock, std::chrono::duration<double>(r.delay), stopped);
      }
      if (stopping_) break;
    }
    if (r.unanswered) break;
    // A reply that lies about its length cannot keep the connection: its end is where it closes.
    const bool stays_open = !last && r.after != Reply::After::close && !r.close_delimited && !r.reset_after &&
                            r.drip == 0 && !r.content_length;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    if (!r.close_delimited) {
      head += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size() + r.filler)) + "\r\n";
    }
    head += stays_open ? "\r\n" : "Connection: close\r\n\r\n";
    if (r.reset_after) {
      send_all(fd, head + r.body.substr(0, std::min(*r.reset_after, r.body.size())));
      // A zero linger makes the close below reset the connection instead of ending it.
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    // Head and body go in one send: two small ones would wait on the peer's delayed ACK.
    bool sending = send_all(fd, r.drip > 0 ? head : head + r.body);
    if (r.drip > 0) {
      for (std::size_t i = 0; sending && i < r.body.size(); ++i) {
        sending = send_all(fd, std::string_view(r.body).substr(i, 1));
        std::unique_lock lock(mutex_);
        sending = !changed_.wait_for(lock, std::chrono::duration<double>(r.drip), [this] {
          return stopping_.load();
        }) && sending;
      }
    }
    const std::string chunk(65536, 'x');
    for (std::size_t left = r.filler; sending && left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      sending = send_all(fd, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    if (stays_open && sending) {
      if (r.after == Reply::After::drop) {
        // Closes while the client holds the connection as open (it was promised to stay).
        ::shutdown(fd, SHUT_WR);
        break;
      }
      drop_next = r.after == Reply::After::stale;
      continue;
    }
    ::shutdown(fd, SHUT_WR);
    // Lets the client read to the end before the socket goes away.
    while (sending && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    break;
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
  worker.done = true;
}

}  // namespace kestova::fakes

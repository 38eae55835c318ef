// The fake model service as a program, for system tests:
//   fake_model [--record FILE] [--script FILE] [--status N] [--content TEXT] [--body TEXT] [--delay S]
//              [--models-status N] [--models-body TEXT]
// prints its port on the first line of standard output and serves until SIGTERM or SIGINT.
// A GET of a path ending in /models (the program's start-up check) gets --models-status (404 by
// default, as many services have no list) with --models-body; it is neither recorded nor counted
// in the script.
// --record appends every request as one JSON line {method, target, headers, body, received_at},
// received_at being the wall-clock time in seconds at which the whole request was held.
// --script names a file of JSON lines: request n (counted from 0 since the start) gets line n,
// or the last line when there are fewer. Each line: {"status", "content" (the answer) or "body"
// (raw text), "content_type", "delay" (seconds; negative: never answer), "reset_after", "drip",
// "filler", "close_delimited" (faults, see reply_from_json)}, every member optional.
// The file is read anew for every request, so a test can change it while the fake runs. Without
// it (or while it is empty) every request gets the reply of the other options, by default
// status 200 with the answer "测试解答：42".
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_model.h"

using kestova::fakes::Reply;
using kestova::fakes::Request;
using nlohmann::json;

namespace {

// Returns the non-blank lines of the script file, or none when it cannot be read.
std::vector<std::string> script_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

int usage() {
  std::fprintf(stderr,
               "usage: fake_model [--record FILE] [--script FILE] [--status N] [--content TEXT] [--body TEXT] "
               "[--delay S] [--models-status N] [--models-body TEXT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record_path, script_path;
  json entry = {{"content", kestova::fakes::FakeModel::ANSWER}};
  int models_status = 404;
  std::string models_body = R"({"error":{"message":"Not Found","type":"not_found_error","param":null,"code":null}})";
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (opt == "--record") {
      record_path = value;
    } else if (opt == "--script") {
      script_path = value;
    } else if (opt == "--status") {
      entry["status"] = std::atoi(value.c_str());
    } else if (opt == "--content") {
      entry["content"] = value;
    } else if (opt == "--body") {
      entry.erase("content");
      entry["body"] = value;
    } else if (opt == "--models-status") {
      models_status = std::atoi(value.c_str());
    } else if (opt == "--models-body") {
      models_body = value;
    } else if (opt == "--delay") {
      entry["delay"] = std::atof(value.c_str());
    } else {
      return usage();
    }
  }
  const Reply fallback = kestova::fakes::reply_from_json(entry);

  // Signals go to sigwait below, not to the server's threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex record_mutex;
  std::atomic<std::size_t> chats{0};
  kestova::fakes::LoopbackServer server([&](const Request& request, std::size_t) {
    const std::string& target = request.target;
    if (request.method == "GET" && target.size() >= 7 && target.compare(target.size() - 7, 7, "/models") == 0) {
      return kestova::fakes::model_reply(models_status, models_body);
    }
    const std::size_t index = chats++;
    if (!record_path.empty()) {
      // The moment the whole request was held, for latency figures.
      json record = kestova::fakes::request_json(request);
      record["received_at"] =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      std::lock_guard lock(record_mutex);
      std::ofstream(record_path, std::ios::app) << line << std::flush;
    }
    if (script_path.empty()) return fallback;
    const std::vector<std::string> lines = script_lines(script_path);
    if (lines.empty()) return fallback;
    try {
      return kestova::fakes::reply_from_json(json::parse(lines[std::min(index, lines.size() - 1)]));
    } catch (const std::exception& e) {
      return kestova::fakes::model_reply(500, std::string("fake_model: bad script line: ") + e.what(), "text/plain");
    }
  });
  std::cout << server.port() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.stop();
  return 0;
}

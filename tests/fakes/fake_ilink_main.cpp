// The fake iLink service as a program for shell tests; see fake_ilink.h for its use.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/fakes/fake_ilink.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: fake_ilink [--scenario FILE] [--record FILE] [--port N] [--hold-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path, record_path;
  int port = 0;
  long hold_ms = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--scenario") {
      scenario_path = argv[++i];
    } else if (arg == "--record") {
      record_path = argv[++i];
    } else if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--hold-ms") {
      hold_ms = std::atol(argv[++i]);
    } else {
      return usage();
    }
  }

  // Every thread inherits the blocked signals, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    kestova::fakes::FakeScenario scenario;
    kestova::fakes::ServiceRules rules;
    if (!scenario_path.empty()) {
      std::ifstream in(scenario_path);
      if (!in) throw std::runtime_error("cannot read " + scenario_path);
      const auto file = nlohmann::json::parse(in);
      scenario = kestova::fakes::scenario_from_json(file);
      if (file.contains("service")) rules = kestova::fakes::ServiceRules::from_json(file["service"]);
    }
    if (hold_ms >= 0) rules.hold = std::chrono::milliseconds(hold_ms);
    std::ofstream record;
    if (!record_path.empty()) {
      record.open(record_path, std::ios::app);
      if (!record) throw std::runtime_error("cannot write " + record_path);
    }
    std::mutex record_mutex;

    kestova::fakes::FakeIlink ilink(std::move(scenario), port, std::move(rules));
    ilink.on_request([&](const kestova::fakes::FakeRequest& request) {
      if (!record.is_open()) return;
      std::lock_guard lock(record_mutex);
      auto line = request.to_json();
      // Wall-clock seconds at which the whole request was held, as fake_model records them.
      line["received_at"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      record << line.dump() << '\n' << std::flush;
    });
    std::cout << ilink.port() << std::endl;

    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_ilink: %s\n", e.what());
    return 1;
  }
  return 0;
}

#include "app/prepare.h"

#include <atomic>
#include <exception>
#include <thread>

#include "app/console.h"
#include "app/link_console.h"
#include "app/sounds.h"
#include "capture/capture.h"
#include "capture/effort.h"
#include "hotkey/chord.h"
#include "model/vlm.h"
#include "platform/console.h"
#include "platform/os.h"
#include "platform/text.h"
#include "telemetry/machine.h"
#include "telemetry/telemetry.h"
#include "wechat/bot.h"

namespace kestova {

namespace {

// Task and hint threads still running.
std::atomic<int> g_running{0};

// Runs f on a new detached thread; the last thread of a burst to end gives the memory its
// screenshots and requests left in the allocator's heaps back to the system.
void spawn_detached(std::function<void()> f) {
  // Counted before the thread starts, so that a quick task cannot reach zero while another one
  // is still being started.
  ++g_running;
  try {
    std::thread([f = std::move(f)] {
      f();
      if (--g_running == 0) platform::release_free_memory();
    }).detach();
  } catch (...) {
    --g_running;
    throw;
  }
}

// Returns the image texts of the pictures, which stay alive for the request.
ImageTexts image_texts(const Pictures& images) {
  ImageTexts texts;
  texts.reserve(images.size());
  for (const auto& image : images) texts.emplace_back(*image);
  return texts;
}

}  // namespace

bool prepare_run(const PrepareIo& io) {
  io.start_telemetry();
  try {
    io.login();
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // The reason leaves out any reply the message quotes: it may carry the user's identity.
    io.track("wechat_login_failed", {{"reason", utf8_prefix(telemetry::report_message(e), LOGIN_REASON_CHARS)}});
    io.shutdown_telemetry();
    io.log("[失败] 微信登录: " + message);
    io.pause_exit();
    return false;
  }
  io.track("wechat_login_ok", {});
  return true;
}

HotkeyCallbacks prepare(const std::function<void()>& release_hotkey) {
  // The bot and the pipeline live until the process ends: detached task threads use them.
  LinkConsoleIo shown;
  shown.log = log;
  shown.log_lines = log_lines;
  shown.renewed = [] { telemetry::track("wechat_relinked", {}); };
  shown.hotkey = hotkey_chord().text;
  shown.note = FOLLOW_UP_HELP_TEXT;
  auto* view = new LinkConsole(std::move(shown));
  WeChatBot::Options options;
  options.observer = view;
  // The user's messages reach the pipeline once it exists; the login's first message asks nothing.
  auto* pipeline_ready = new std::atomic<Pipeline*>(nullptr);
  options.on_user_message = [pipeline_ready](const UserMessage& message) {
    if (Pipeline* run = pipeline_ready->load()) run->on_user_message(incoming_message(message));
  };
  auto* bot = new WeChatBot(std::move(options));
  PrepareIo io;
  io.start_telemetry = [] { telemetry::init(telemetry::machine_identifier(), CLIENT_VERSION); };
  io.login = [bot] { bot->login(); };
  io.track = [](const std::string& event, const EventProps& props) { telemetry::track(event, props); };
  io.shutdown_telemetry = [] { telemetry::shutdown(); };
  io.log = log;
  io.pause_exit = [release_hotkey] {
    if (release_hotkey) release_hotkey();
    pause_exit();
  };
  if (!prepare_run(io)) return {};
  // Ctrl+C with answers still waiting: one line says how many never reached WeChat.
  platform::console_on_interrupt([bot] {
    const std::string line = bot->shutdown_line();
    if (line.empty()) return;
    log(line);
    console_flush(system_clock(), EXIT_FLUSH_S);
  });

  PipelineIo pipeline;
  pipeline.capture = [] { return capture_left_half(); };
  // Each model request's upload tells the next capture how hard to compress.
  on_model_upload = note_model_upload;
  pipeline.warm_up = [bot] {
    warm_vlm(vlm_settings());
    bot->warm_send();
  };
  pipeline.ask = [](const Pictures& images) { return answer_text(ask_vlm(image_texts(images))); };
  pipeline.ask_follow_up = [](const Pictures& images, const std::vector<Turn>& turns, const std::string& question) {
    return answer_text(ask_vlm_follow_up(image_texts(images), turns, question));
  };
  pipeline.hotkey = hotkey_chord().text;
  pipeline.expect_answer = [bot] { return bot->expect_answer(); };
  pipeline.drop_answer = [bot](std::uint64_t ticket) { bot->drop_answer(ticket); };
  pipeline.send_answer = explained_sends(*bot, *view);
  pipeline.send_extra = [bot](const std::string& text) { return bot->send_extra(text); };
  pipeline.typing = [bot](bool thinking) { thinking ? bot->begin_typing() : bot->end_typing(); };
  pipeline.track = io.track;
  pipeline.capture_exception = [](const std::exception& e, const EventProps& props) {
    telemetry::capture_exception(e, props);
  };
  pipeline.beep = [](int freq, int ms) { beep(freq, ms); };
  pipeline.log = log;
  pipeline.clock = &system_clock();
  pipeline.spawn = spawn_detached;
  // The first press finds its connections open; without a thread each press opens them.
  try {
    spawn_detached(pipeline.warm_up);
  } catch (const std::exception&) {
  }
  auto* run = new Pipeline(std::move(pipeline));
  pipeline_ready->store(run);
  return HotkeyCallbacks([run] { run->on_hotkey(); }, [run] { run->on_keep_hotkey(); });
}

}  // namespace kestova

// Entry point of kestova.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/console.h"
#include "app/frame.h"
#include "app/options.h"
#include "app/prepare.h"
#include "hotkey/chord.h"
#include "hotkey/keep_chord.h"
#include "model/vlm.h"
#include "platform/http.h"
#include "platform/os.h"
#include "platform/screen.h"

int main(int argc, char** argv) {
  // --version and --help answer before anything starts: no network, no WeChat login.
  if (const auto answer =
          kestova::answer_command_line(std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc)))
    return kestova::print_command_line_answer(*answer);
  // A dump of the process would hold the API key and the bot token.
  kestova::platform::forbid_core_dumps();
  kestova::platform::tune_allocator();
  kestova::platform::http_global_init();
  kestova::load_settings(kestova::process_env, kestova::log);
  std::string bad_hotkey = kestova::load_hotkey_setting();
  if (bad_hotkey.empty()) bad_hotkey = kestova::load_keep_hotkey_setting();
  const auto& chord = kestova::hotkey_chord();
  const auto& keep_chord = kestova::keep_hotkey_chord();
  kestova::StartSteps steps;
  // Without a key for the built-in model service, or with a VLM_EXTRA_BODY that is no JSON
  // object, no answer could come, without a usable hotkey no question, and in a Wayland session
  // no picture: stop before anything is opened.
  steps.check_settings = [&bad_hotkey] {
    if (!bad_hotkey.empty()) {
      kestova::log(bad_hotkey);
      return false;
    }
    if (!kestova::check_model_settings(kestova::vlm_settings(), kestova::log)) return false;
    if (kestova::IS_WIN || kestova::IS_MAC) return true;
    return kestova::check_session([](const char* name) { return std::getenv(name); }, kestova::log);
  };
  steps.check_screen = kestova::platform::check_screen;
  steps.hold = kestova::platform_hold(chord, keep_chord);
  // A wrong key or model shows now, not after the QR scan and the first press.
  steps.check_service = [] { return kestova::check_model_service(kestova::vlm_settings(), kestova::log); };
  steps.prepare = kestova::prepare;
  steps.keep_line = kestova::keep_line(keep_chord.text, chord.text);
  kestova::run_frame(steps, chord.text);
  // Detached task threads may still run: end the process now, without static destructors
  // that could pull state from under them.
  std::fflush(stdout);
  std::_Exit(0);
}

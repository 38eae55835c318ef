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
#include "model/vlm.h"
#include "platform/http.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  // --version and --help answer before anything starts: no network, no WeChat login.
  if (const auto answer = kestova::answer_command_line(std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc)))
    return kestova::print_command_line_answer(*answer);
  kestova::platform::tune_allocator();
  kestova::platform::http_global_init();
  kestova::load_settings(kestova::process_env, kestova::log);
  const std::string bad_hotkey = kestova::load_hotkey_setting();
  // Without a key for the built-in model service, or with a VLM_EXTRA_BODY that is no JSON
  // object, no answer could come, and without a usable hotkey no question: stop before the login.
  const auto checked_prepare = [&bad_hotkey]() -> kestova::HotkeyCallback {
    if (!bad_hotkey.empty()) {
      kestova::log(bad_hotkey);
    } else if (kestova::check_model_settings(kestova::vlm_settings(), kestova::log)) {
      return kestova::prepare();
    }
    kestova::pause_exit();
    return {};
  };
  const auto& chord = kestova::hotkey_chord();
  kestova::run_frame(checked_prepare, kestova::platform_listener(chord), chord.text);
  // Detached task threads may still run: end the process now, without static destructors
  // that could pull state from under them.
  std::fflush(stdout);
  std::_Exit(0);
}

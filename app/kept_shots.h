// Several screenshots for one question: the shots the keeping chord holds in memory until the
// next press of the asking chord takes them, with the limits on their number and their age.
// No I/O and no threads of its own: times come in as arguments, read from the run's Clock.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace kestova {

// The pictures of one question, in the order taken; each the image text of one capture.
using Pictures = std::vector<std::shared_ptr<const std::string>>;

// Pictures in one model request at most: the kept ones and the asking press's own.
inline constexpr std::size_t MAX_PICTURES = 4;
inline constexpr std::size_t MAX_KEPT_SHOTS = MAX_PICTURES - 1;
// A kept shot older than this is dropped at the next press: the question has moved on.
inline constexpr double KEPT_SHOT_MAX_AGE_S = 10 * 60;
// How long a question waits for a kept shot whose capture is still running.
inline constexpr double KEPT_CAPTURE_WAIT_S = 30;

// The keeping press's tone: short and higher than the asking press's.
inline constexpr int KEEP_TONE_HZ = 1000;
inline constexpr int KEEP_TONE_MS = 60;

// Console lines; {n} is a count, {hotkey} the asking chord's name, {max} MAX_PICTURES and
// {minutes} the age past which a shot is dropped.
inline constexpr const char* SHOT_KEPT_LINE = "已暂存第 {n} 张截图（按 {hotkey} 提问）";
inline constexpr const char* SHOTS_FULL_LINE =
    "已暂存 {n} 张截图，达到上限（每次提问最多 {max} 张，含提问时的截图），请按 {hotkey} 提问";
inline constexpr const char* SHOTS_EXPIRED_LINE = "已丢弃 {n} 张暂存超过 {minutes} 分钟的截图";
// Put before the model's refusal when a request with several pictures failed as a service does
// that takes fewer.
inline constexpr const char* PICTURES_REFUSED_NOTE =
    "模型服务可能不接受一次 {n} 张图片（请少暂存几张，或换用支持多图的模型/服务）: ";

// Returns text with {n}, {hotkey}, {max} and {minutes} filled in.
std::string shots_text(std::string_view text, std::size_t n, std::string_view hotkey = {});

// The kept shots of the run. Safe to call from the listener's thread and from task threads at once.
class KeptShots {
 public:
  // One kept shot: reserved at its press, filled (or given up) once its capture has ended.
  struct Shot {
    double taken_at = 0;
    Signal ended;
    std::mutex mutex;
    std::shared_ptr<const std::string> image;  // set before ended, null after a failed capture
  };

  // What a keeping press found: its shot (empty when the kept shots fill their places), its
  // number counted from 1, and how many old shots it dropped.
  struct Reserved {
    std::shared_ptr<Shot> shot;
    std::size_t number = 0;
    std::size_t expired = 0;
  };
  // What an asking press takes: every kept shot in the order taken, and how many old ones it
  // dropped.
  struct Taken {
    std::vector<std::shared_ptr<Shot>> shots;
    std::size_t expired = 0;
  };

  // Drops the shots older than KEPT_SHOT_MAX_AGE_S and reserves the next place, unless
  // MAX_KEPT_SHOTS are kept.
  Reserved reserve(double now);
  // Keeps the captured picture of a reserved shot.
  static void fill(Shot& shot, std::string image);
  // Gives a reserved shot up after its capture failed; it no longer counts.
  void abandon(const std::shared_ptr<Shot>& shot);
  // Drops the old shots and takes the others; none are kept afterwards.
  Taken take(double now);
  // Keeps taken shots again, before any kept since, when their question could not be asked.
  void give_back(const Taken& taken);
  // Returns how many shots are kept now, old ones included.
  std::size_t size();

 private:
  std::size_t drop_expired_locked(double now);

  std::mutex mutex_;
  std::deque<std::shared_ptr<Shot>> shots_;
};

// Returns the pictures of the taken shots, in order, waiting at most KEPT_CAPTURE_WAIT_S on the
// clock for each capture still running; a failed or unfinished capture is left out.
Pictures pictures_of(const KeptShots::Taken& taken, Clock& clock);

// Rethrows a model failure of a request with several pictures; one that reads as the service
// refusing their number (or the body's size) gains PICTURES_REFUSED_NOTE in front.
[[noreturn]] void rethrow_model_failure(std::exception_ptr error, std::size_t pictures);

}  // namespace kestova

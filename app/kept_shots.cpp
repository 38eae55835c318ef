#include "app/kept_shots.h"

#include <algorithm>
#include <array>

#include "model/vlm.h"
#include "platform/quoted_error.h"
#include "platform/text.h"

namespace kestova {

namespace {

// What a service says when it takes fewer pictures than it was sent: vLLM's limit_mm_per_prompt
// ("At most 1 image(s) may be provided in one request"), one-image models, proxies that count, a
// body too large for a proxy (413), and a context that several pictures overflow (a local server's
// 4k context holds about one screenshot).
constexpr std::array<std::string_view, 18> COUNT_REFUSALS = {
    "image(s)",       "limit_mm_per_prompt", "limit-mm-per-prompt", "too many image", "one image",      "single image",
    "multiple image", "number of image",     "images per",          "max_images",     "image count",    "图片数",
    "http 413",       "payload too large",   "context length",      "context size",   "context window", "上下文",
};

// Tells whether a failure reads as the service refusing the number of pictures or the body's size.
bool refuses_count(const std::string& message) {
  const std::string text = lower(message);
  return std::any_of(COUNT_REFUSALS.begin(), COUNT_REFUSALS.end(),
                     [&](std::string_view s) { return text.find(s) != std::string::npos; });
}

}  // namespace

std::string shots_text(std::string_view text, std::size_t n, std::string_view hotkey) {
  std::string out(text);
  const auto fill = [&](std::string_view slot, std::string_view value) {
    for (std::size_t at = out.find(slot); at != std::string::npos; at = out.find(slot, at + value.size())) {
      out.replace(at, slot.size(), value);
    }
  };
  fill("{n}", std::to_string(n));
  fill("{hotkey}", hotkey);
  fill("{max}", std::to_string(MAX_PICTURES));
  fill("{minutes}", std::to_string(static_cast<int>(KEPT_SHOT_MAX_AGE_S / 60)));
  return out;
}

KeptShots::Reserved KeptShots::reserve(double now) {
  std::lock_guard lock(mutex_);
  Reserved reserved;
  reserved.expired = drop_expired_locked(now);
  if (shots_.size() >= MAX_KEPT_SHOTS) {
    reserved.number = shots_.size();
    return reserved;
  }
  reserved.shot = std::make_shared<Shot>();
  reserved.shot->taken_at = now;
  shots_.push_back(reserved.shot);
  reserved.number = shots_.size();
  return reserved;
}

void KeptShots::fill(Shot& shot, std::string image) {
  {
    std::lock_guard lock(shot.mutex);
    shot.image = std::make_shared<const std::string>(std::move(image));
  }
  shot.ended.set();
}

void KeptShots::abandon(const std::shared_ptr<Shot>& shot) {
  {
    std::lock_guard lock(mutex_);
    shots_.erase(std::remove(shots_.begin(), shots_.end(), shot), shots_.end());
  }
  shot->ended.set();
}

KeptShots::Taken KeptShots::take(double now) {
  std::lock_guard lock(mutex_);
  Taken taken;
  taken.expired = drop_expired_locked(now);
  taken.shots.assign(shots_.begin(), shots_.end());
  shots_.clear();
  return taken;
}

void KeptShots::give_back(const Taken& taken) {
  std::lock_guard lock(mutex_);
  shots_.insert(shots_.begin(), taken.shots.begin(), taken.shots.end());
  // The places are still limited: the newest ones beyond them go.
  while (shots_.size() > MAX_KEPT_SHOTS) shots_.pop_back();
}

std::size_t KeptShots::size() {
  std::lock_guard lock(mutex_);
  return shots_.size();
}

std::size_t KeptShots::drop_expired_locked(double now) {
  const std::size_t before = shots_.size();
  // Taken in order, so the old ones stand first.
  while (!shots_.empty() && now - shots_.front()->taken_at > KEPT_SHOT_MAX_AGE_S) shots_.pop_front();
  return before - shots_.size();
}

Pictures pictures_of(const KeptShots::Taken& taken, Clock& clock) {
  Pictures pictures;
  for (const auto& shot : taken.shots) {
    if (!clock.wait(shot->ended, KEPT_CAPTURE_WAIT_S)) continue;
    std::lock_guard lock(shot->mutex);
    if (shot->image) pictures.push_back(shot->image);
  }
  return pictures;
}

void rethrow_model_failure(std::exception_ptr error, std::size_t pictures) {
  if (pictures < 2) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const VlmError& e) {
    if (!refuses_count(e.what())) throw;
    const std::string note = shots_text(PICTURES_REFUSED_NOTE, pictures);
    const std::string message = e.what();
    const auto* mark = dynamic_cast<const ReplyQuote*>(&e);
    // The note goes before the quote mark, so that a report still stops where the reply begins.
    throw Quoted<VlmError>(note + message, note.size() + (mark ? mark->quote_at() : message.size()));
  }
}

}  // namespace kestova

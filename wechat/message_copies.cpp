#include "wechat/message_copies.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestova {

namespace {

// Returns what a message says, with its context token: equal for two copies of one message.
std::string content_key(const UserMessage& m) {
  std::string key = m.context_token;
  for (const int type : m.item_types) key += '\x1f' + std::to_string(type);
  for (const auto& text : m.texts) key += '\x1e' + text;
  if (m.voice_text) key += '\x1d' + *m.voice_text;
  if (m.quoted_text) key += '\x1c' + *m.quoted_text;
  return key;
}

}  // namespace

void MessageCopies::drop(Updates& updates, double now) {
  while (!recent_.empty() && now - recent_.front().at > COPY_WINDOW_S) recent_.pop_front();
  std::vector<UserMessage> kept;
  for (auto& message : updates.messages) {
    std::string key = content_key(message);
    if (message.id) {
      if (!known_ids_.insert(*message.id).second) continue;
      ids_.push_back(*message.id);
      if (ids_.size() > REMEMBERED_IDS) {
        known_ids_.erase(ids_.front());
        ids_.pop_front();
      }
    } else if (std::any_of(recent_.begin(), recent_.end(), [&](const Seen& s) { return s.key == key; })) {
      continue;
    }
    // A copy that comes without the id of the first delivery is known by what it says.
    recent_.push_back({std::move(key), now});
    kept.push_back(std::move(message));
  }
  updates.messages = std::move(kept);
  updates.newest_token.clear();
  updates.newest_at.reset();
  for (const auto& message : updates.messages) {
    if (message.context_token.empty()) continue;
    updates.newest_token = message.context_token;
    updates.newest_at = message.sent_at;
  }
}

}  // namespace kestova

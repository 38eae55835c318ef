#include "wechat/link_policy.h"

#include <algorithm>

namespace kestova {

namespace {

// A message time further than this from the bot's clock is not believed.
constexpr double MESSAGE_TIME_SLACK_S = 3600;
using Json = nlohmann::ordered_json;

// Returns a member when it is an object, else nullptr.
const Json* object_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::string> text_of(const Json* object, const char* name) {
  if (!object || !object->is_object()) return std::nullopt;
  const auto it = object->find(name);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

UserMessage read_message(const Json& message) {
  UserMessage out;
  if (const auto id = message.find("message_id"); id != message.end()) {
    if (id->is_string()) out.id = id->get<std::string>();
    if (id->is_number_integer()) out.id = id->dump();
  }
  if (const auto at = message.find("create_time_ms"); at != message.end() && at->is_number()) {
    const double ms = at->get<double>();
    if (ms > 0 && ms < 1e16) out.sent_at = ms / 1000;
  }
  out.context_token = text_of(&message, "context_token").value_or("");
  const auto items = message.find("item_list");
  if (items == message.end() || !items->is_array()) return out;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const int kind = type != item.end() && type->is_number_integer() ? type->get<int>() : 0;
    out.item_types.push_back(kind);
    if (auto text = text_of(object_member(item, "text_item"), "text")) out.texts.push_back(std::move(*text));
    if (auto voice = text_of(object_member(item, "voice_item"), "text")) out.voice_text = std::move(voice);
    if (const Json* ref = object_member(item, "ref_msg")) {
      if (auto title = text_of(ref, "title")) out.quoted_title = std::move(title);
      if (auto quoted = text_of(object_member(*ref, "message_item")
                                    ? object_member(*object_member(*ref, "message_item"), "text_item")
                                    : nullptr,
                                "text")) {
        out.quoted_text = std::move(quoted);
      }
    }
  }
  return out;
}

}  // namespace

Json result_code(const Json& reply) {
  if (const auto ret = reply.find("ret"); ret != reply.end()) return *ret;
  if (const auto errcode = reply.find("errcode"); errcode != reply.end()) return *errcode;
  return 0;
}

bool code_accepted(const Json& code) {
  if (code.is_null()) return true;
  if (code.is_boolean()) return !code.get<bool>();
  return code.is_number() && code.get<double>() == 0;
}

bool code_is(const Json& code, int value) { return code.is_number() && code.get<double>() == value; }

Updates read_updates(const Json& reply, const std::string& user_id) {
  Updates out;
  if (!reply.is_object()) return out;
  const Json code = result_code(reply);
  if (code_is(code, SESSION_EXPIRED)) {
    out.result = Updates::Result::expired;
    return out;
  }
  if (!code_accepted(code)) return out;
  const auto msgs = reply.find("msgs");
  if (msgs != reply.end() && !msgs->is_null() && !msgs->is_array()) {
    out.result = Updates::Result::malformed;
    return out;
  }
  out.result = Updates::Result::ok;
  out.cursor = text_of(&reply, "get_updates_buf").value_or("");
  if (msgs == reply.end() || msgs->is_null()) return out;
  for (const auto& message : *msgs) {
    if (!LinkPolicy::is_users_message(message, user_id)) continue;
    out.messages.push_back(read_message(message));
    if (!out.messages.back().context_token.empty()) {
      out.newest_token = out.messages.back().context_token;
      out.newest_at = out.messages.back().sent_at;
    }
  }
  return out;
}

const char* state_name(LinkState state) {
  switch (state) {
    case LinkState::linking: return "linking";
    case LinkState::open: return "open";
    case LinkState::waiting_user: return "waiting_user";
    case LinkState::retrying: return "retrying";
    case LinkState::expired: return "expired";
    case LinkState::stopped: return "stopped";
  }
  return "?";
}

void LinkPolicy::to(LinkState next, const char* why) {
  if (trace_) trace_(state_, next, why);
  state_ = next;
}

Verdict LinkPolicy::may_send(SendKind kind, std::size_t pieces, int expected, double now) const {
  if (kind == SendKind::message) return {};
  const auto hold = [kind](Hold reason) {
    return Verdict{kind == SendKind::answer ? Verdict::Action::hold : Verdict::Action::leave_out, reason, false};
  };
  switch (state_) {
    case LinkState::linking: return hold(Hold::expired);  // a new link is being made
    case LinkState::stopped: return hold(Hold::stopped);
    case LinkState::expired: return hold(Hold::expired);
    case LinkState::waiting_user: return hold(held_for_);
    case LinkState::retrying:
      if (now < retry_at_) return hold(Hold::transport);
      break;
    case LinkState::open: break;
  }
  if (now - last_user_at_ >= SILENCE_LIMIT_S) return hold(Hold::silence);
  if (left() <= 0) return hold(Hold::allowance);
  if (kind == SendKind::extra) {
    if (!extra_fits(expected)) return hold(Hold::allowance);
    return {};
  }
  Verdict verdict;
  // The last message the allowance lets through asks the user to write, whether it ends an answer
  // or not; so does an answer's last piece once little is left.
  verdict.keep_writing = left() == 1 || (pieces == 1 && left() - 1 <= LOW_ALLOWANCE);
  return verdict;
}

void LinkPolicy::user_wrote(std::optional<double> sent_at, double now) {
  used_ = 0;
  ++generation_;
  // The service counts the day from the message itself; a message time far off the bot's clock
  // is a different clock, not the message's age.
  last_user_at_ = sent_at && *sent_at <= now && *sent_at > now - MESSAGE_TIME_SLACK_S ? *sent_at : now;
  held_for_ = Hold::none;
  retry_pause_ = 0;
  if (state_ != LinkState::open && state_ != LinkState::stopped && state_ != LinkState::expired) {
    to(LinkState::open, "the user wrote");
  }
}

void LinkPolicy::sent(SendResult result, std::uint64_t generation, double now) {
  if (state_ == LinkState::stopped) return;
  if (result == SendResult::accepted) {
    ++used_;
    retry_pause_ = 0;
    if (state_ == LinkState::retrying) to(LinkState::open, "a send went through");
    return;
  }
  // The user wrote (or the link was renewed) while this send was under way: the failure belongs
  // to the old allowance, and the new one is still open.
  if (generation != generation_) return;
  if (state_ == LinkState::expired) return;
  switch (result) {
    case SendResult::refused:
      held_for_ = Hold::refused;
      to(LinkState::waiting_user, "the service refused a send");
      break;
    case SendResult::send_expired:
      held_for_ = Hold::send_expired;
      to(LinkState::waiting_user, "a send timed out the session");
      break;
    case SendResult::transport:
      retry_pause_ = retry_pause_ == 0 ? RETRY_FIRST_S : std::min(retry_pause_ * 2, RETRY_MAX_S);
      retry_at_ = now + retry_pause_;
      if (state_ != LinkState::waiting_user) to(LinkState::retrying, "a send failed in transport");
      break;
    case SendResult::accepted: break;
  }
}

void LinkPolicy::session_expired() {
  if (state_ == LinkState::stopped) return;
  held_for_ = Hold::expired;
  to(LinkState::expired, "the update poll reported the session expired");
}

void LinkPolicy::relinked() {
  ++generation_;
  used_ = 0;
  held_for_ = Hold::none;
  if (state_ != LinkState::stopped) to(LinkState::linking, "a new session was confirmed");
}

void LinkPolicy::stop() {
  if (state_ != LinkState::stopped) to(LinkState::stopped, "the run ends");
}

bool LinkPolicy::is_users_message(const nlohmann::ordered_json& message, const std::string& user_id) {
  if (!message.is_object()) return false;
  if (const auto type = message.find("message_type");
      type != message.end() && type->is_number() && type->get<double>() == 2) {
    return false;
  }
  if (user_id.empty()) return true;
  const auto from = message.find("from_user_id");
  return from != message.end() && from->is_string() && from->get_ref<const std::string&>() == user_id;
}

}  // namespace kestova

#include "tests/fakes/fake_ilink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/text.h"

namespace kestova::fakes {

namespace {

constexpr char STATUS[] = "ilink/bot/get_qrcode_status";
constexpr char UPDATES[] = "ilink/bot/getupdates";
constexpr char SEND[] = "ilink/bot/sendmessage";
constexpr char GETCONFIG_PATH[] = "ilink/bot/getconfig";
constexpr char SENDTYPING_PATH[] = "ilink/bot/sendtyping";
constexpr char CURSOR_PREFIX[] = "fakecursor-";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

FakeReply FakeReply::json(const nlohmann::ordered_json& value, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

FakeReply FakeReply::rules() {
  FakeReply reply;
  reply.by_rules = true;
  return reply;
}

FakeReply FakeReply::dropped() {
  FakeReply reply;
  reply.drop = true;
  return reply;
}

FakeReply FakeReply::from_json(const nlohmann::json& entry) {
  FakeReply reply;
  reply.status = entry.value("status", 200);
  if (entry.contains("json")) reply.body = entry["json"].dump();
  if (entry.contains("body")) reply.body = entry["body"].get<std::string>();
  reply.content_type = entry.value("content_type", std::string("application/json"));
  reply.delay_ms = entry.value("delay_ms", 0);
  reply.drop = entry.value("drop", false);
  reply.stall = entry.value("stall", false);
  if (entry.contains("reset_after")) reply.reset_after = entry["reset_after"].get<std::size_t>();
  reply.drip_ms = entry.value("drip_ms", 0);
  reply.filler = entry.value("filler", std::size_t{0});
  reply.close_delimited = entry.value("close_delimited", false);
  reply.by_rules = entry.value("rules", false);
  reply.until_user_message = entry.value("until_user_message", false);
  return reply;
}

std::string FakeRequest::path() const {
  std::string p = target.substr(0, target.find('?'));
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

std::optional<std::string> FakeRequest::header(std::string_view name) const { return header_value(headers, name); }

std::size_t FakeRequest::header_count(std::string_view name) const { return fakes::header_count(headers, name); }

nlohmann::ordered_json FakeRequest::json() const { return nlohmann::ordered_json::parse(body); }

nlohmann::ordered_json FakeRequest::to_json() const {
  nlohmann::ordered_json line;
  line["method"] = method;
  line["target"] = target;
  line["headers"] = nlohmann::ordered_json::array();
  for (const auto& [name, value] : headers) line["headers"].push_back({utf8_sanitize(name), utf8_sanitize(value)});
  line["body"] = utf8_sanitize(body);
  line["body_base64"] = base64_encode(body);
  return line;
}

FakeScenario scenario_from_json(const nlohmann::json& entry) {
  FakeScenario scenario;
  if (!entry.contains("replies")) return scenario;
  for (const auto& [path, replies] : entry["replies"].items()) {
    auto& script = scenario[path];
    if (replies.is_array()) {
      for (const auto& reply : replies) script.push_back(FakeReply::from_json(reply));
    } else {
      script.push_back(FakeReply::from_json(replies));
    }
  }
  return scenario;
}

FakeReply FakeIlink::default_reply(std::string_view path) {
  using Json = nlohmann::ordered_json;
  if (path == "ilink/bot/get_bot_qrcode") {
    return FakeReply::json(
        Json{{"qrcode", "5d1c3f0a9b7e4c2d8f6a1b3c5e7d9f02"},
             {"qrcode_img_content",
              "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=5d1c3f0a9b7e4c2d8f6a1b3c5e7d9f02&bot_type=3"},
             {"ret", 0}});
  }
  if (path == "ilink/bot/get_qrcode_status") {
    return FakeReply::json(Json{{"status", "confirmed"},
                                {"bot_token", "fakebot0001@im.bot:0600a1b2c3d4e5f6"},
                                {"baseurl", "${BASE_URL}"},
                                {"ilink_user_id", "o9cq80fakeuser@im.wechat"},
                                {"ilink_bot_id", "fakebot0001@im.bot"},
                                {"ret", 0}});
  }
  if (path == "ilink/bot/getupdates") {
    Json message{{"from_user_id", "o9cq80fakeuser@im.wechat"},
                 {"context_token", "AARzJWAFAAABAAAAAAC1fakecontexttoken"},
                 {"message_type", 1},
                 {"message_state", 2},
                 {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", "你好"}}}}})}};
    return FakeReply::json(Json{{"ret", 0}, {"msgs", Json::array({message})}, {"get_updates_buf", "CgQIARAB"}});
  }
  if (path == "ilink/bot/sendmessage" || path == "ilink/bot/sendtyping") return FakeReply::json(Json{{"ret", 0}});
  if (path == "ilink/bot/getconfig") {
    return FakeReply::json(Json{{"ret", 0}, {"typing_ticket", "fake-typing-ticket-1"}});
  }
  return FakeReply::json(Json{{"ret", -1}, {"errmsg", "not found"}}, 404);
}

ServiceRules ServiceRules::from_json(const nlohmann::json& entry) {
  ServiceRules rules;
  if (!entry.is_object()) return rules;
  rules.allowance = entry.value("allowance", rules.allowance);
  rules.burst_penalty_s = entry.value("burst_penalty_s", rules.burst_penalty_s);
  rules.max_text = entry.value("max_text", rules.max_text);
  if (entry.contains("hold_ms")) rules.hold = std::chrono::milliseconds(entry["hold_ms"].get<long>());
  if (entry.contains("keep_alive_ms")) rules.keep_alive = std::chrono::milliseconds(entry["keep_alive_ms"].get<long>());
  rules.first_message = entry.value("first_message", rules.first_message);
  rules.first_batch = entry.value("first_batch", rules.first_batch);
  rules.first_strangers = entry.value("first_strangers", rules.first_strangers);
  rules.pair_code = entry.value("pair_code", rules.pair_code);
  rules.pair_code_tries = entry.value("pair_code_tries", rules.pair_code_tries);
  rules.longpolling_timeout_ms = entry.value("longpolling_timeout_ms", rules.longpolling_timeout_ms);
  rules.public_url = entry.value("public_url", rules.public_url);
  rules.user_id = entry.value("user_id", rules.user_id);
  rules.bot_token = entry.value("bot_token", rules.bot_token);
  rules.context_token = entry.value("context_token", rules.context_token);
  return rules;
}

nlohmann::ordered_json ServiceStats::to_json() const {
  nlohmann::ordered_json out;
  out["accepted"] = accepted;
  out["connections"] = connections;
  out["heads"] = heads;
  out["refused"] = nlohmann::ordered_json::object();
  for (const auto& [reason, n] : refused) out["refused"][reason] = n;
  out["sessions"] = sessions;
  out["typing"] = typing;
  out["typing_refused"] = typing_refused;
  out["typing_shown"] = typing_shown;
  out["typing_tickets"] = typing_tickets;
  out["user_messages"] = user_messages;
  return out;
}

FakeIlink::FakeIlink(FakeScenario scenario, int port, ServiceRules rules)
    : scenario_(std::move(scenario)), rules_(std::move(rules)) {
  try {
    server_ =
        std::make_unique<LoopbackServer>([this](const Request& request, std::size_t) { return handle(request); }, port);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("fake ilink: ") + e.what());
  }
  port_ = server_->port();
  server_->close_idle_after(rules_.keep_alive);
}

FakeIlink::~FakeIlink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Held replies return first, so that the server can join their threads.
  changed_.notify_all();
  server_->stop();
}

std::string FakeIlink::base_url() const { return server_->url(); }

void FakeIlink::script(const std::string& path, std::vector<FakeReply> replies) {
  std::lock_guard lock(mutex_);
  scenario_[path] = std::move(replies);
  served_[path] = 0;
}

void FakeIlink::on_request(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<FakeRequest> FakeIlink::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeIlink::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

bool FakeIlink::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const FakeRequest& r) { return r.path() == path; })) >= count;
  });
}

FakeReply FakeIlink::next_reply(const FakeRequest& request, std::size_t arrived_after) {
  const std::string path = request.path();
  std::unique_lock lock(mutex_);
  FakeReply reply;
  const auto it = scenario_.find(path);
  bool scripted = it != scenario_.end() && !it->second.empty() &&
                  (path != UPDATES || served_[path] < it->second.size());
  if (scripted) {
    const std::size_t taken = served_[path]++;
    reply = it->second[std::min(taken, it->second.size() - 1)];
  }
  if (path == SEND && hold_next_send_) {
    // A send held while the user writes, then refused (hold_next_send()).
    hold_next_send_ = false;
    reply = FakeReply::json(nlohmann::ordered_json{{"ret", -2}, {"errmsg", "unknown error"}});
    reply.until_user_message = true;
    reply.delay_ms = 200;
    scripted = true;
  }
  if (reply.until_user_message) {
    // Held while the user writes: the reply goes once a new message of the user has arrived.
    // NOTE: it goes only once an update fetch has carried a message of the user, written after the
    // request arrived, to the bot.
    const auto user_wrote = [&] {
      for (std::size_t i = arrived_after; i < std::min(fetched_upto_, updates_.size()); ++i) {
        if (updates_[i].value("message_type", 0) == 1) return true;
      }
      return false;
    };
    changed_.wait(lock, [&] { return stopping_ || user_wrote(); });
  }
  if (scripted && !reply.by_rules) {
  } else if (path == UPDATES || path == SEND || path == GETCONFIG_PATH || path == SENDTYPING_PATH) {
    reply = service_reply(request, lock);
  } else if (path == STATUS && !rules_.pair_code.empty() &&
             request.target.find("verify_code=" + rules_.pair_code) == std::string::npos) {
    // A pair-code login: the phone shows the digits, and the poll must carry them.
    const bool tried = request.target.find("verify_code=") != std::string::npos;
    if (tried && ++wrong_pair_codes_ >= rules_.pair_code_tries) {
      wrong_pair_codes_ = 0;
      reply = FakeReply::json(nlohmann::ordered_json{{"status", "verify_code_blocked"}, {"ret", 0}});
    } else {
      reply = FakeReply::json(nlohmann::ordered_json{{"status", "need_verifycode"}, {"ret", 0}});
    }
  } else if (path == STATUS) {
    wrong_pair_codes_ = 0;
    const int n = stats_.sessions + 1;
    reply = FakeReply::json(
        nlohmann::ordered_json{{"status", "confirmed"},
                               {"bot_token", n == 1 ? rules_.bot_token : rules_.bot_token + "-r" + std::to_string(n)},
                               {"baseurl", "${BASE_URL}"},
                               {"ilink_user_id", rules_.user_id},
                               {"ilink_bot_id", rules_.bot_id},
                               {"ret", 0}});
  } else {
    reply = default_reply(path);
  }
  replace_all(reply.body, "${BASE_URL}", rules_.public_url.empty() ? base_url() : rules_.public_url);
  if (path == STATUS && reply.status == 200) note_confirmed(reply.body);
  return reply;
}

double FakeIlink::now_locked() const {
  if (rules_.clock) return rules_.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + offset_;
}

void FakeIlink::note_confirmed(const std::string& body) {
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object() || reply.value("status", nlohmann::json()) != "confirmed") return;
  const auto token = reply.find("bot_token");
  if (token == reply.end() || !token->is_string() || token->get<std::string>().empty()) return;
  Session session;
  session.token = token->get<std::string>();
  const auto user = reply.find("ilink_user_id");
  session.user = user != reply.end() && user->is_string() ? user->get<std::string>() : rules_.user_id;
  session.first_update = updates_.size();
  session_ = session;
  ++stats_.sessions;
  if (rules_.first_strangers) {
    stranger_message_locked();
    updates_.push_back(nlohmann::ordered_json{{"from_user_id", session.user},
                                              {"to_user_id", rules_.bot_id},
                                              {"message_type", 1},
                                              {"message_state", 2},
                                              {"item_list", nlohmann::ordered_json::array()}});
  }
  if (rules_.first_message) {
    for (int i = 0; i < std::max(1, rules_.first_batch); ++i) user_message_locked(i == 0 ? "你好" : "在吗");
  }
  changed_.notify_all();
}

std::string FakeIlink::user_message_locked(const std::string& text) {
  using Json = nlohmann::ordered_json;
  return user_item_locked(Json{{"type", 1}, {"text_item", Json{{"text", text}}}});
}

std::string FakeIlink::user_item_locked(const nlohmann::ordered_json& item) {
  using Json = nlohmann::ordered_json;
  ++stats_.user_messages;
  const std::string context = stats_.user_messages == 1
                                  ? rules_.context_token
                                  : rules_.context_token + "-" + std::to_string(stats_.user_messages);
  allowances_[context] = Allowance{now_locked(), 0};
  if (session_) {
    session_->newest_context = context;
    session_->sends_expired = false;
  }
  updates_.push_back(Json{{"from_user_id", session_ ? session_->user : rules_.user_id},
                          {"to_user_id", rules_.bot_id},
                          {"message_id", 7000000 + stats_.user_messages},
                          {"context_token", context},
                          {"message_type", 1},
                          {"message_state", 2},
                          {"item_list", Json::array({item})}});
  return context;
}

std::string FakeIlink::deliver_copy(bool with_id) {
  std::string context;
  {
    std::lock_guard lock(mutex_);
    for (auto it = updates_.rbegin(); it != updates_.rend(); ++it) {
      if (it->value("message_type", 0) != 1) continue;
      nlohmann::ordered_json copy = *it;
      if (!with_id) copy.erase("message_id");
      context = copy.value("context_token", "");
      updates_.push_back(std::move(copy));
      break;
    }
  }
  changed_.notify_all();
  return context;
}

std::string FakeIlink::deliver_bad_text(const std::string& text) {
  return deliver_user_message("\x01LONE\x01" + text +
                              "\x01"
                              "BYTE\x01");
}

std::string FakeIlink::deliver_user_message(const std::string& text) {
  std::string context;
  {
    std::lock_guard lock(mutex_);
    context = user_message_locked(text);
  }
  changed_.notify_all();
  return context;
}

std::string FakeIlink::deliver_user_item(const nlohmann::ordered_json& item) {
  std::string context;
  {
    std::lock_guard lock(mutex_);
    context = user_item_locked(item);
  }
  changed_.notify_all();
  return context;
}

void FakeIlink::stranger_message_locked() {
  using Json = nlohmann::ordered_json;
  const std::string context = "stranger-context-" + std::to_string(++stranger_messages_);
  allowances_[context] = Allowance{now_locked(), 0};
  updates_.push_back(Json{{"from_user_id", "o9cq80someoneelse@im.wechat"},
                          {"to_user_id", rules_.bot_id},
                          {"context_token", context},
                          {"message_type", 1},
                          {"message_state", 2},
                          {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", "hi"}}}}})}});
}

void FakeIlink::expire_sends() {
  std::lock_guard lock(mutex_);
  if (session_) session_->sends_expired = true;
}

void FakeIlink::hold_next_send() {
  std::lock_guard lock(mutex_);
  hold_next_send_ = true;
}

void FakeIlink::refuse_sends_for(double seconds) {
  std::lock_guard lock(mutex_);
  refused_until_ = now_locked() + seconds;
}

void FakeIlink::expire_session() {
  {
    std::lock_guard lock(mutex_);
    if (session_) session_->expired = true;
  }
  changed_.notify_all();
}

void FakeIlink::advance(double seconds) {
  std::lock_guard lock(mutex_);
  offset_ += seconds;
}

ServiceStats FakeIlink::stats() const {
  ServiceStats stats;
  {
    std::lock_guard lock(mutex_);
    stats = stats_;
  }
  stats.connections = static_cast<int>(server_->connections());
  stats.heads = static_cast<int>(server_->heads());
  return stats;
}

FakeReply FakeIlink::service_reply(const FakeRequest& request, std::unique_lock<std::mutex>& lock) {
  using Json = nlohmann::ordered_json;
  const std::string bearer = request.header("Authorization").value_or("");
  const auto live = [&] { return session_ && !session_->expired && bearer == "Bearer " + session_->token; };
  const FakeReply expired = FakeReply::json(Json{{"ret", -14}, {"errcode", -14}, {"errmsg", "session timeout"}});
  if (!live()) {
    if (request.path() == SEND) ++stats_.refused["expired"];
    return expired;
  }
  if (request.path() == SEND && session_->sends_expired) {
    ++stats_.refused["expired"];
    return FakeReply::json(Json{{"errcode", -14}, {"errmsg", "session timeout"}});
  }
  if (request.path() == SEND) return send_by_rules(request);
  if (request.path() == GETCONFIG_PATH || request.path() == SENDTYPING_PATH) return typing_by_rules(request);

  const auto body = Json::parse(request.body, nullptr, false);
  std::size_t from = 0;
  if (body.is_object() && body.contains("get_updates_buf") && body["get_updates_buf"].is_string()) {
    const std::string cursor = body["get_updates_buf"].get<std::string>();
    if (cursor.rfind(CURSOR_PREFIX, 0) == 0)
      from = std::strtoul(cursor.c_str() + std::strlen(CURSOR_PREFIX), nullptr, 10);
  }
  // A long poll: held until something arrives for this session, it expires, or the hold ends.
  const auto deadline = std::chrono::steady_clock::now() + rules_.hold;
  changed_.wait_until(lock, deadline,
                      [&] { return stopping_ || !live() || updates_.size() > std::max(from, session_->first_update); });
  if (!live()) return expired;
  Json msgs = Json::array();
  for (std::size_t i = std::max(from, session_->first_update); i < updates_.size(); ++i) msgs.push_back(updates_[i]);
  fetched_upto_ = std::max(fetched_upto_, updates_.size());
  changed_.notify_all();
  Json reply{{"ret", 0},
             {"msgs", msgs},
             {"get_updates_buf", CURSOR_PREFIX + std::to_string(std::max(from, updates_.size()))}};
  if (rules_.longpolling_timeout_ms != 0) reply["longpolling_timeout_ms"] = rules_.longpolling_timeout_ms;
  FakeReply out = FakeReply::json(reply);
  // The marks of deliver_bad_text() become what no JSON text should hold but a service may send.
  replace_all(out.body, "\\u0001LONE\\u0001", "\\ud83d");
  replace_all(out.body, "\\u0001BYTE\\u0001", "\xff");
  return out;
}

FakeReply FakeIlink::send_by_rules(const FakeRequest& request) {
  using Json = nlohmann::ordered_json;
  const auto refuse = [this](const std::string& reason, const std::string& errmsg) {
    ++stats_.refused[reason];
    return FakeReply::json(Json{{"ret", -2}, {"errmsg", errmsg}});
  };
  const auto body = Json::parse(request.body, nullptr, false);
  std::string text, context;
  try {
    const auto& msg = body.at("msg");
    text = msg.at("item_list").at(0).at("text_item").at("text").get<std::string>();
    context = msg.at("context_token").get<std::string>();
  } catch (const std::exception&) {
    return refuse("malformed", "invalid request");
  }
  const double now = now_locked();
  // Bursts: every send counts, refused or not, and a burst keeps refusing for a while.
  send_times_.push_back(now);
  std::erase_if(send_times_, [&](double t) { return t <= now - rules_.burst_window_s; });
  if (static_cast<int>(send_times_.size()) >= rules_.burst_sends) penalty_until_ = now + rules_.burst_penalty_s;
  if (now < penalty_until_) return refuse("burst", "prepare failed");
  if (now < refused_until_) return refuse("held", "unknown error");
  if (utf8_length(text) > rules_.max_text) return refuse("length", "unknown error");
  const auto allowance = allowances_.find(context);
  if (allowance == allowances_.end()) return refuse("context", "");
  if (context != session_->newest_context) return refuse("stale", "");
  if (now - allowance->second.issued_at > rules_.silence_limit_s) return refuse("silence", "");
  if (allowance->second.used >= rules_.allowance) return refuse("allowance", "");
  ++allowance->second.used;
  stats_.accepted.push_back(text);
  // The service echoes the bot's own messages into the update stream.
  updates_.push_back(Json{{"from_user_id", rules_.bot_id},
                          {"to_user_id", session_->user},
                          {"context_token", context},
                          {"message_type", 2},
                          {"message_state", 2},
                          {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", text}}}}})}});
  changed_.notify_all();
  return FakeReply::json(Json{{"ret", 0}});
}

FakeReply FakeIlink::typing_by_rules(const FakeRequest& request) {
  using Json = nlohmann::ordered_json;
  const auto refuse = [this](const std::string& errmsg) {
    ++stats_.typing_refused;
    return FakeReply::json(Json{{"ret", -2}, {"errmsg", errmsg}});
  };
  const auto body = Json::parse(request.body, nullptr, false);
  const auto text = [&](const char* name) {
    return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                             : std::string();
  };
  if (text("ilink_user_id").empty()) return refuse("ilink_user_id required");
  if (request.path() == GETCONFIG_PATH) {
    // A ticket for a chat the service knows: one of the context tokens it issued.
    if (!allowances_.count(text("context_token"))) return refuse("invalid context_token");
    const std::string ticket = "fake-typing-ticket-" + std::to_string(++stats_.typing_tickets);
    typing_tickets_.push_back(ticket);
    return FakeReply::json(Json{{"ret", 0}, {"typing_ticket", ticket}});
  }
  const std::string ticket = text("typing_ticket");
  if (std::find(typing_tickets_.begin(), typing_tickets_.end(), ticket) == typing_tickets_.end()) {
    return refuse("invalid typing_ticket");
  }
  const int status =
      body.is_object() && body.contains("status") && body["status"].is_number_integer() ? body["status"].get<int>() : 0;
  if (status != 1 && status != 2) return refuse("invalid status");
  stats_.typing.push_back(status);
  stats_.typing_shown = status == 1;
  return FakeReply::json(Json{{"ret", 0}});
}

void FakeIlink::expire_typing_tickets() {
  std::lock_guard lock(mutex_);
  typing_tickets_.clear();
}

FakeReply FakeIlink::control_reply(const FakeRequest& request) {
  using Json = nlohmann::ordered_json;
  const std::string path = request.path();
  const auto body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
  if (path == "fake/user_message" && request.method == "POST") {
    const std::string text = body.is_object() ? body.value("text", std::string("继续")) : "继续";
    if (body.is_object() && body.contains("voice")) {
      // A voice item; WeChat's transcript is sometimes missing (null).
      Json voice = Json::object();
      if (body["voice"].is_string()) voice["text"] = body["voice"];
      return FakeReply::json(Json{{"context_token", deliver_user_item(Json{{"type", 3}, {"voice_item", voice}})}});
    }
    if (body.is_object() && body.contains("quote")) {
      // A text that quotes an earlier message, as the service carries it.
      Json ref{{"message_item", Json{{"type", 1}, {"text_item", Json{{"text", body.value("quote", std::string())}}}}}};
      if (body.contains("quote_title")) ref["title"] = body["quote_title"];
      return FakeReply::json(
          Json{{"context_token",
                deliver_user_item(Json{{"type", 1}, {"text_item", Json{{"text", text}}}, {"ref_msg", ref}})}});
    }
    return FakeReply::json(Json{{"context_token", deliver_user_message(text)}});
  }
  if (path == "fake/copy" && request.method == "POST") {
    const bool with_id = !body.is_object() || body.value("with_id", true);
    return FakeReply::json(Json{{"context_token", deliver_copy(with_id)}});
  }
  if (path == "fake/bad_text" && request.method == "POST") {
    const std::string text = body.is_object() ? body.value("text", std::string("继续")) : "继续";
    return FakeReply::json(Json{{"context_token", deliver_bad_text(text)}});
  }
  if (path == "fake/expire_sends" && request.method == "POST") {
    expire_sends();
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "fake/hold_next_send" && request.method == "POST") {
    hold_next_send();
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "fake/refuse" && request.method == "POST" && body.is_object()) {
    refuse_sends_for(body.value("seconds", 0.0));
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "fake/expire_typing" && request.method == "POST") {
    expire_typing_tickets();
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "fake/expire" && request.method == "POST") {
    expire_session();
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "fake/advance" && request.method == "POST" && body.is_object()) {
    advance(body.value("seconds", 0.0));
    return FakeReply::json(Json{{"ok", true}});
  }
  if (path == "fake/state") return FakeReply::json(stats().to_json());
  return FakeReply::json(Json{{"error", "unknown control call"}}, 404);
}

Reply FakeIlink::handle(const Request& in) {
  FakeRequest request{in.method, in.target, in.headers, in.body};
  FakeReply reply;
  Reply out;
  if (request.path().rfind("fake/", 0) == 0) {
    // A control call is not the service's: it is not recorded and keeps no connection.
    reply = control_reply(request);
    out.after = Reply::After::close;
  } else {
    std::function<void(const FakeRequest&)> hook;
    std::size_t arrived_after = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      hook = hook_;
      arrived_after = updates_.size();
    }
    changed_.notify_all();
    if (hook) hook(request);
    reply = next_reply(request, arrived_after);
  }
  out.status = reply.status;
  out.content_type = reply.content_type;
  out.body = std::move(reply.body);
  out.filler = reply.filler;
  out.close_delimited = reply.close_delimited;
  out.reset_after = reply.reset_after;
  out.drip = std::chrono::duration<double>(std::chrono::milliseconds(reply.drip_ms)).count();
  out.delay = reply.stall ? -1 : std::chrono::duration<double>(std::chrono::milliseconds(reply.delay_ms)).count();
  out.unanswered = reply.drop;
  return out;
}

}  // namespace kestova::fakes

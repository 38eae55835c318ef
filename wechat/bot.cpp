#include "wechat/bot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/json_reply.h"
#include "platform/quoted_error.h"
#include "platform/text.h"
#include "wechat/pieces.h"
#include "wechat/qr.h"

namespace kestova {

namespace {

using Json = nlohmann::ordered_json;

constexpr double SCAN_SECONDS = 300;
constexpr double FIRST_MESSAGE_SECONDS = 600;
constexpr double POLL_PAUSE = 2;
constexpr double FETCH_PAUSE = 3;
constexpr double RELINK_PAUSE = 3;
constexpr double RELINK_PAUSE_MAX = 60;
// Longest real wait for the live link's thread to end when the bot is destroyed.
constexpr double STOP_WAIT_S = 60;
// The result code with which the service reports an expired bot session.
constexpr int SESSION_EXPIRED = -14;

constexpr char QR_ENDPOINT[] = "ilink/bot/get_bot_qrcode";
constexpr char STATUS_ENDPOINT[] = "ilink/bot/get_qrcode_status";
constexpr char UPDATES_ENDPOINT[] = "ilink/bot/getupdates";
constexpr char SEND_ENDPOINT[] = "ilink/bot/sendmessage";

// Returns the message that tells the user the link is made and which chord asks a question.
std::string connected_message(const std::string& hotkey) {
  return "✅ Mobrel连接成功！按 " + hotkey + " 提问，解答会发到这里。";
}

constexpr char GUARD_MESSAGE[] = "微信未登录或缺少发送权限，请重启程序完成扫码";
constexpr char RELINK_BEGINS[] = "微信会话已过期，请重新扫码连接（热键照常可用，解答会在连接后补发）";

// Renders a decoded reply for an error message, cut to 200 characters.
std::string render(const Json& reply) {
  // NOTE: written without recursion: a reply may nest deeply enough to overflow a thread's stack.
  return compact_json(reply, ILINK_REPLY_CUT);
}

// Throws unless a reply (or a message inside one) is a JSON object.
const Json& expect_object(const Json& value, const char* endpoint) {
  if (!value.is_object()) {
    throw Quoted<WeChatError>(std::string("微信接口 ") + endpoint + " 返回格式异常: ", render(value));
  }
  return value;
}

// True for a member value the service uses to mean "nothing": null, "", 0, false, [] or {}.
bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return false;
  }
}

// Returns a text member, or empty text when it is absent or not text.
std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Accepts a base named by the service only over HTTPS (or plain HTTP when the service itself
// is reached that way), so that the bot token never leaves on a weaker or non-HTTP scheme.
bool acceptable_base(std::string_view url, std::string_view home) {
  if (starts_with_nocase(url, "https://")) return true;
  return starts_with_nocase(url, "http://") && starts_with_nocase(home, "http://");
}

// Runs one call, turning every failure the transport reports into no reply.
template <typename Call>
std::optional<Json> attempt(Call call) {
  try {
    return call();
  } catch (const platform::HttpError&) {
  } catch (const IlinkError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// True when a send's result code means success: null, or a number (or false) equal to zero.
bool accepted(const Json& code) {
  if (code.is_null()) return true;
  if (code.is_boolean()) return !code.get<bool>();
  if (code.is_number()) return is_empty(code);
  return false;
}

bool empty_text(const std::optional<std::string>& field) { return !field || field->empty(); }

// Returns a reply's result code: ret when present (even null), else errcode, else 0.
Json result_code(const Json& reply) {
  if (const auto ret = reply.find("ret"); ret != reply.end()) return *ret;
  if (const auto errcode = reply.find("errcode"); errcode != reply.end()) return *errcode;
  return 0;
}

bool is_code(const Json& code, int value) { return code.is_number() && code.get<double>() == value; }

// A send whose reply carried a result code other than success; its message quotes the reply.
class SendRefused final : public WeChatError, public ReplyQuote {
 public:
  SendRefused(const std::string& head, const std::string& quote, Json code)
      : WeChatError(head + quote), ReplyQuote(head.size()), code_(std::move(code)) {}
  const Json& code() const { return code_; }
  const std::type_info& reported_type() const override { return typeid(WeChatError); }

 private:
  Json code_;
};

// Runs a step that calls the service with the token. A failure whose text quotes the token (a
// service that echoes it back) comes out with the token masked, so that it reaches neither the
// console nor telemetry.
template <typename Step>
void masking_token(const std::optional<std::string>& token, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::string masked = mask_token(e.what(), token);
    if (masked == e.what()) throw;
    throw requoted<WeChatError>(e, std::move(masked));
  }
}

}  // namespace

WeChatBot::WeChatBot() : WeChatBot(Options{}) {}

WeChatBot::WeChatBot(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()),
      sender_(clock_, options_.pace) {
  link_.base_url = options_.base;
}

WeChatBot::~WeChatBot() {
  stop_.set();
  if (running_) ended_->wait_for(STOP_WAIT_S);
}

WeChatBot::Link WeChatBot::link() const {
  std::lock_guard lock(mutex_);
  return link_;
}

void WeChatBot::warm_send() {
  if (!options_.transport.warm) return;
  const Link current = link();
  if (!current.token || current.base_url.empty()) return;
  options_.transport.warm(join_url(current.base_url, SEND_ENDPOINT), std::chrono::seconds(15));
}

std::size_t WeChatBot::waiting() const {
  std::lock_guard lock(mutex_);
  return backlog_.size();
}

void WeChatBot::login(const LogFn& log) {
  log_ = log ? log : LogFn([](const std::string& line) { platform::console_write(line + "\n"); });
  _link(log_, false);
  if (!options_.live) return;
  running_ = true;
  // The signal is shared: the destructor may wake and end the bot while set() still runs.
  auto run = [this, ended = ended_] {
    try {
      _keep_linked();
    } catch (const std::exception& e) {
      log_(std::string("[失败] 微信连接: ") + e.what());
    }
    ended->set();
  };
  try {
    if (options_.spawn) {
      options_.spawn(run);
    } else {
      std::thread(run).detach();
    }
  } catch (const std::exception& e) {
    // Without the live link the answers still go out until the allowance is spent.
    running_ = false;
    log_(std::string("[失败] 无法启动微信消息接收线程: ") + e.what());
  }
}

void WeChatBot::_link(const LogFn& out, bool renewing) {
  out("正在获取微信登录二维码…");

  Json request = Json::object();
  request["local_token_list"] = Json::array();
  const Json qr = _post(std::string(QR_ENDPOINT) + "?bot_type=" + std::string(BOT_TYPE), request, std::nullopt, 15,
                        options_.base, options_.transport);
  expect_object(qr, QR_ENDPOINT);
  const std::string qrcode = text_member(qr, "qrcode");
  const std::string content = text_member(qr, "qrcode_img_content");
  if (qrcode.empty() || content.empty()) throw Quoted<WeChatError>("获取二维码失败: ", render(qr));

  std::vector<std::string> lines;
  try {
    lines = qr_console_lines(qr_encode(content));
  } catch (const std::length_error&) {
    throw WeChatError("二维码内容过长，无法显示: " + std::to_string(content.size()) + " 字节");
  }
  out("请用微信扫描下方二维码:");
  for (const auto& line : lines) out("  " + line);

  const std::string status_endpoint = std::string(STATUS_ENDPOINT) + "?qrcode=" + percent_encode(qrcode);
  const double deadline = clock_.wall() + SCAN_SECONDS;
  while (clock_.wall() < deadline) {
    if (renewing && stop_.is_set()) throw WeChatError("已停止");
    const auto reply = attempt(
        [&] { return _get(status_endpoint, std::nullopt, 35, options_.base, options_.transport); });
    if (!reply) {
      clock_.sleep(POLL_PAUSE);
      continue;
    }
    expect_object(*reply, STATUS_ENDPOINT);
    const auto status_it = reply->find("status");
    const std::string status = status_it == reply->end() ? "wait" : text_member(*reply, "status");
    if (status == "confirmed") {
      const std::string token = text_member(*reply, "bot_token");
      {
        std::lock_guard lock(mutex_);
        link_.token = token;
      }
      if (token.empty()) throw Quoted<WeChatError>("扫码确认成功但未返回 token: ", render(*reply));
      const std::string named = text_member(*reply, "baseurl");
      {
        std::lock_guard lock(mutex_);
        link_.base_url = !named.empty() && acceptable_base(named, options_.base) ? named : options_.base;
        link_.user_id = text_member(*reply, "ilink_user_id");
      }
      out("微信登录成功。");
      masking_token(std::optional<std::string>(token), [&] { _wait_context_token(out, renewing); });
      return;
    }
    if (status == "expired") throw WeChatError(renewing ? "二维码已过期" : "二维码已过期，请重启程序重新扫码");
    clock_.sleep(POLL_PAUSE);
  }
  throw WeChatError(renewing ? "扫码超时（5 分钟）" : "扫码超时（5 分钟），请重启程序重试");
}

void WeChatBot::_wait_context_token(const LogFn& log, bool renewing) {
  log("请现在用微信给该机器人发任意一条消息（发一次即可，用于获得发送权限）…");
  const Link current = link();
  std::string cursor;
  const double deadline = clock_.wall() + FIRST_MESSAGE_SECONDS;
  while (clock_.wall() < deadline) {
    if (renewing && stop_.is_set()) throw WeChatError("已停止");
    Json request = Json::object();
    request["get_updates_buf"] = cursor;
    request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);
    const auto reply = attempt(
        [&] { return _post(UPDATES_ENDPOINT, request, current.token, 40, current.base_url, options_.transport); });
    // A reply with a result code other than success is a failed fetch too: without the pause an
    // immediate refusal would make this loop spin.
    if (!reply || (reply->is_object() && !accepted(result_code(*reply)))) {
      clock_.sleep(FETCH_PAUSE);
      continue;
    }
    expect_object(*reply, UPDATES_ENDPOINT);
    const std::string next = text_member(*reply, "get_updates_buf");
    if (!next.empty()) cursor = next;

    const auto msgs = reply->find("msgs");
    if (msgs == reply->end() || is_empty(*msgs)) continue;
    if (!msgs->is_array()) {
      throw Quoted<WeChatError>(std::string("微信接口 ") + UPDATES_ENDPOINT + " 返回格式异常: ", render(*reply));
    }
    for (const auto& message : *msgs) {
      const std::string found = text_member(expect_object(message, UPDATES_ENDPOINT), "context_token");
      if (found.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        cursor_ = cursor;
        expired_ = false;
        user_wrote_locked(found);
      }
      log("已获得发送权限，就绪。");
      try {
        send_text(connected_message(options_.hotkey));
      } catch (const std::exception& e) {
        log(std::string("确认消息发送失败: ") + e.what());
      }
      return;
    }
  }
  throw WeChatError(renewing ? "10 分钟内未收到您的微信消息"
                             : "10 分钟内未收到您的微信消息，请重启程序后再发一条");
}

void WeChatBot::send_text(const std::string& text) {
  const Link current = link();
  if (empty_text(current.token) || empty_text(current.user_id) || empty_text(current.context_token)) {
    throw WeChatError(GUARD_MESSAGE);
  }
  sender_.run(PacedSender::Rank::message, [&] { _send_noted(text); });
}

void WeChatBot::_send_noted(const std::string& text) {
  const Link current = link();
  try {
    _send(text, current);
  } catch (const std::exception& e) {
    note_failure(e, current.token);
    throw;
  }
}

void WeChatBot::_send(const std::string& text, const Link& current) {
  if (empty_text(current.token) || empty_text(current.user_id) || empty_text(current.context_token)) {
    throw WeChatError(GUARD_MESSAGE);
  }
  masking_token(current.token, [&] {
    const auto millis = static_cast<std::int64_t>(std::floor(clock_.wall() * 1000));
    Json item = Json::object();
    item["type"] = 1;
    item["text_item"]["text"] = text;
    Json msg = Json::object();
    msg["from_user_id"] = "";
    msg["to_user_id"] = *current.user_id;
    msg["client_id"] = "kestova:" + std::to_string(millis);
    msg["message_type"] = 2;
    msg["message_state"] = 2;
    msg["item_list"] = Json::array({item});
    msg["context_token"] = *current.context_token;
    Json request = Json::object();
    request["msg"] = std::move(msg);
    request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);

    const Json reply = _post(SEND_ENDPOINT, request, current.token, 15, current.base_url, options_.transport);
    expect_object(reply, SEND_ENDPOINT);
    const Json code = result_code(reply);
    if (!accepted(code)) {
      // NOTE: the token is masked before the cut, so that no part of it is left at the cut's end.
      throw SendRefused("微信发送失败 ret=" + render(code) + ": ",
                        utf8_prefix(mask_token(compact_json(reply, ILINK_REPLY_CUT + current.token->size()), current.token),
                                    ILINK_REPLY_CUT),
                        code);
    }
    std::lock_guard lock(mutex_);
    ++used_;
  });
}

WeChatBot::Hold WeChatBot::note_failure(const std::exception& error, const std::optional<std::string>& used_token) {
  std::lock_guard lock(mutex_);
  const auto* refused = dynamic_cast<const SendRefused*>(&error);
  if (refused && is_code(refused->code(), SESSION_EXPIRED)) {
    // NOTE: a send that left on the old token can come back after the renewal; the new session
    // is not expired.
    if (link_.token != used_token) return Hold::retry;
    expired_ = true;
    return Hold::expired;
  }
  if (refused) {
    refused_ = true;
    return Hold::refused;
  }
  return Hold::failed;
}

int WeChatBot::left_locked() const { return SEND_ALLOWANCE - used_; }

void WeChatBot::user_wrote_locked(const std::string& context_token) {
  link_.context_token = context_token;
  used_ = 0;
  refused_ = false;
  last_user_at_ = clock_.wall();
}

WeChatBot::Hold WeChatBot::hold_reason_locked() const {
  if (expired_) return Hold::expired;
  if (!backlog_.empty()) return Hold::earlier;
  if (refused_) return Hold::refused;
  if (clock_.wall() - last_user_at_ >= SILENCE_LIMIT_S) return Hold::silence;
  if (left_locked() <= 0) return Hold::allowance;
  return Hold::none;
}

std::string WeChatBot::advice_locked(Hold reason) const {
  const std::string count = std::to_string(backlog_.size());
  const std::string later = "在微信里给机器人发任意一条消息，待发送的 " + count + " 条解答会自动补发";
  switch (reason == Hold::earlier ? backlog_reason_ : reason) {
    case Hold::allowance: return "发送额度已用完：" + later;
    case Hold::silence: return "距您上条微信消息已近 24 小时：" + later;
    case Hold::refused: return "微信暂时拒收：" + later;
    case Hold::expired: return "微信会话已过期：请扫描新的二维码重新连接，待发送的 " + count + " 条解答会在连接后自动补发";
    default: return "暂时无法发送：" + later;
  }
}

std::string WeChatBot::hold_message(Hold reason) {
  switch (reason) {
    case Hold::earlier: return "前面还有解答在等待发送";
    case Hold::allowance:
      return "本轮发送额度已用完（您每发一条消息，机器人最多可回复 " + std::to_string(SEND_ALLOWANCE) + " 条）";
    case Hold::silence: return "距您上条微信消息已近 24 小时，微信不再允许机器人发送";
    case Hold::refused: return "微信已拒收此前的消息";
    case Hold::expired: return "微信会话已过期，正在重新连接";
    default: return "暂时无法发送";
  }
}

std::uint64_t WeChatBot::expect_answer() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = ++tickets_;
  expected_.insert(ticket);
  return ticket;
}

void WeChatBot::drop_answer(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  expected_.erase(ticket);
}

WeChatBot::Hold WeChatBot::_send_pieces(Waiting& answer, PacedSender::Rank rank, std::string& error,
                                        std::size_t& quote_at) {
  while (!answer.pieces.empty()) {
    const Hold stopped = sender_.run(rank, answer.ticket, [&]() -> Hold {
      std::string text = answer.pieces.front();
      {
        std::lock_guard lock(mutex_);
        Hold reason = hold_reason_locked();
        // The answers being sent late are the backlog itself.
        if (reason == Hold::earlier && rank == PacedSender::Rank::late_answer) {
          reason = refused_ ? Hold::refused
                   : clock_.wall() - last_user_at_ >= SILENCE_LIMIT_S ? Hold::silence
                   : left_locked() <= 0                               ? Hold::allowance
                                                                      : Hold::none;
        }
        if (reason != Hold::none) {
          error = hold_message(reason);
          quote_at = error.size();
          return reason;
        }
        if (answer.pieces.size() == 1 && left_locked() - 1 <= LOW_ALLOWANCE) {
          text += std::string("\n\n") + KEEP_WRITING_TEXT;
        }
      }
      const Link current = link();
      try {
        _send(text, current);
      } catch (const std::exception& e) {
        error = e.what();
        // Where the message's quote of a reply begins, so that a report can leave it out.
        const auto* mark = dynamic_cast<const ReplyQuote*>(&e);
        quote_at = mark ? mark->quote_at() : error.size();
        return note_failure(e, current.token);
      }
      return Hold::none;
    });
    // An expiry reported for a link that has since been renewed: send again on the new one.
    if (stopped == Hold::retry) continue;
    if (stopped != Hold::none) return stopped;
    answer.pieces.erase(answer.pieces.begin());
  }
  return Hold::none;
}

void WeChatBot::send_answer(std::uint64_t ticket, const std::string& answer) {
  Waiting item{ticket, split_answer(answer)};
  std::string error;
  std::size_t quote_at = 0;
  Hold reason;
  {
    std::lock_guard lock(mutex_);
    expected_.erase(ticket);
    reason = hold_reason_locked();
    if (reason != Hold::none) error = hold_message(reason), quote_at = error.size();
  }
  if (reason == Hold::none) reason = _send_pieces(item, PacedSender::Rank::answer, error, quote_at);
  if (reason == Hold::none) return;

  std::lock_guard lock(mutex_);
  if (backlog_.empty()) backlog_reason_ = reason;
  const auto at = std::find_if(backlog_.begin(), backlog_.end(), [&](const Waiting& w) { return w.ticket > ticket; });
  backlog_.insert(at, std::move(item));
  throw AnswerWaiting(error, quote_at, advice_locked(reason));
}

bool WeChatBot::send_extra(const std::string& text) {
  const auto has_room = [this] {
    std::lock_guard lock(mutex_);
    return hold_reason_locked() == Hold::none &&
           left_locked() - 1 - static_cast<int>(expected_.size()) >= LOW_ALLOWANCE;
  };
  if (!has_room()) return false;
  return sender_.run(PacedSender::Rank::extra, [&] {
    if (!has_room()) return false;
    _send_noted(text);
    return true;
  });
}

void WeChatBot::_keep_linked() {
  while (!stop_.is_set()) {
    Json request = Json::object();
    const Link current = link();
    {
      std::lock_guard lock(mutex_);
      request["get_updates_buf"] = cursor_;
    }
    request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);
    const auto reply = attempt(
        [&] { return _post(UPDATES_ENDPOINT, request, current.token, 40, current.base_url, options_.transport); });
    if (stop_.is_set()) return;
    if (!reply || !reply->is_object()) {
      clock_.wait(stop_, FETCH_PAUSE);
      continue;
    }
    const Json code = result_code(*reply);
    if (is_code(code, SESSION_EXPIRED)) {
      _renew();
      continue;
    }
    const auto msgs = reply->find("msgs");
    if (!accepted(code) || (msgs != reply->end() && !msgs->is_null() && !msgs->is_array())) {
      clock_.wait(stop_, FETCH_PAUSE);
      continue;
    }
    std::string newest;
    if (msgs != reply->end() && msgs->is_array()) {
      for (const auto& message : *msgs) {
        // Only the linked user's own messages open an allowance: not the bot's echoes, not others.
        if (!message.is_object() || text_member(message, "from_user_id") != current.user_id.value_or("")) continue;
        if (const auto type = message.find("message_type"); type != message.end() && is_code(*type, 2)) continue;
        const std::string context = text_member(message, "context_token");
        if (!context.empty()) newest = context;
      }
    }
    bool flush = false;
    {
      std::lock_guard lock(mutex_);
      const std::string next = text_member(*reply, "get_updates_buf");
      if (!next.empty()) cursor_ = next;
      if (!newest.empty()) {
        user_wrote_locked(newest);
        flush = !backlog_.empty();
      }
    }
    if (flush) _flush();
  }
}

void WeChatBot::_renew() {
  {
    std::lock_guard lock(mutex_);
    expired_ = true;
  }
  log_(RELINK_BEGINS);
  // The pause doubles after each failure in a row, so that an offline hour does not fill the
  // console with a line every few seconds.
  for (double pause = RELINK_PAUSE;; pause = std::min(pause * 2, RELINK_PAUSE_MAX)) {
    try {
      _link(log_, true);
      break;
    } catch (const std::exception& e) {
      if (stop_.is_set()) return;
      log_(std::string("重新连接失败: ") + e.what() + "，正在获取新的二维码…");
      if (clock_.wait(stop_, pause)) return;
    }
  }
  if (options_.relinked) options_.relinked();
  _flush();
}

void WeChatBot::_flush() {
  int delivered = 0;
  for (;;) {
    Waiting item;
    {
      std::lock_guard lock(mutex_);
      if (backlog_.empty()) break;
      item = backlog_.front();
    }
    std::string error;
    std::size_t quote_at = 0;
    const Hold reason = _send_pieces(item, PacedSender::Rank::late_answer, error, quote_at);
    std::lock_guard lock(mutex_);
    const auto at =
        std::find_if(backlog_.begin(), backlog_.end(), [&](const Waiting& w) { return w.ticket == item.ticket; });
    if (reason == Hold::none) {
      if (at != backlog_.end()) backlog_.erase(at);
      ++delivered;
      continue;
    }
    if (at != backlog_.end()) at->pieces = item.pieces;
    backlog_reason_ = reason;
    break;
  }
  std::string advice;
  {
    std::lock_guard lock(mutex_);
    if (!backlog_.empty()) advice = "仍有解答未能补发（" + hold_message(backlog_reason_) + "）。" + advice_locked(backlog_reason_);
  }
  if (delivered > 0) log_("已补发 " + std::to_string(delivered) + " 条此前未能送达的解答");
  if (!advice.empty()) log_(advice);
}

}  // namespace kestova

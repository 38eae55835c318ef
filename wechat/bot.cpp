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

namespace kestova {

namespace {

using Json = nlohmann::ordered_json;

constexpr double SCAN_S = 300;
constexpr double FIRST_MESSAGE_S = 600;
constexpr double POLL_PAUSE_S = 2;
constexpr double FETCH_PAUSE_S = 3;
// Least time between two update polls that came back at once with nothing and no error.
constexpr double POLL_SPACING_S = 1;
// The bounds of the poll time-out a reply's longpolling_timeout_ms asks for.
constexpr std::chrono::seconds POLL_TIMEOUT_MIN{10};
constexpr std::chrono::seconds POLL_TIMEOUT_MAX{60};
// Failed update fetches in a row before the console hears of it.
constexpr int FETCH_FAILURES_TOLD = 3;
constexpr double RELINK_PAUSE_S = 3;
constexpr double RELINK_PAUSE_MAX_S = 60;
// Codes shown in a row without a scan before the bot stops fetching more.
constexpr int MAX_UNSCANNED_CODES = 3;
// Longest real wait for the live link's thread to end when the bot is destroyed.
constexpr double STOP_WAIT_S = 60;

constexpr char QR_ENDPOINT[] = "ilink/bot/get_bot_qrcode";
constexpr char STATUS_ENDPOINT[] = "ilink/bot/get_qrcode_status";
constexpr char UPDATES_ENDPOINT[] = "ilink/bot/getupdates";
constexpr char SEND_ENDPOINT[] = "ilink/bot/sendmessage";

constexpr char GUARD_MESSAGE[] = "微信未登录或缺少发送权限，请重启程序完成扫码";

// Hears nothing: the observer of a bot that was given none.
LinkObserver& nobody() {
  static LinkObserver silent;
  return silent;
}

// The console has no input left (stdin closed or at its end): nobody can press Enter for a code.
class NoConsoleInput : public WeChatError {
 public:
  NoConsoleInput() : WeChatError("已停止") {}
};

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

// Returns a text member, or empty text when it is absent or not text.
std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Accepts a base named by the service only over HTTPS (or plain HTTP when the service itself
// is reached that way), so that the bot token never leaves on a weaker or non-HTTP scheme.
bool acceptable_base(std::string_view url, std::string_view home) {
  if (starts_with_icase(url, "https://")) return true;
  return starts_with_icase(url, "http://") && starts_with_icase(home, "http://");
}

// Returns the base a status reply's redirect_host names: a bare host name (with an optional port)
// on the scheme of the service's own base; empty when it is no such name.
std::string redirect_base(const std::string& host, const std::string& home) {
  if (host.empty() || host.size() > 253) return {};
  for (const char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') return {};
  }
  return (starts_with_icase(home, "http://") ? "http://" : "https://") + host;
}

// Runs one call, turning every failure the transport reports into no reply; why, when given,
// gets the failure's message.
template <typename Call>
std::optional<Json> attempt(Call call, std::string* why = nullptr) {
  try {
    return call();
  } catch (const platform::HttpError& e) {
    if (why) *why = e.what();
  } catch (const IlinkError& e) {
    if (why) *why = e.what();
  } catch (const nlohmann::json::exception& e) {
    if (why) *why = e.what();
  }
  return std::nullopt;
}

// Finds the cursor in a reply that could not be read as a whole; empty when there is none.
std::string cursor_of_unreadable(std::string_view body) {
  constexpr std::string_view name = "\"get_updates_buf\"";
  const std::size_t at = body.rfind(name);
  if (at == std::string_view::npos) return {};
  std::size_t i = at + name.size();
  while (i < body.size() && (body[i] == ' ' || body[i] == ':' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'))
    ++i;
  if (i >= body.size() || body[i] != '"') return {};
  const std::size_t end = body.find('"', i + 1);
  if (end == std::string_view::npos) return {};
  const std::string_view cursor = body.substr(i + 1, end - i - 1);
  // A cursor is opaque text the service made: an escape or a control byte means it is no cursor.
  for (const char c : cursor) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return {};
  }
  return std::string(cursor);
}

// Returns the next poll's time-out: what the reply's longpolling_timeout_ms asks for, within
// bounds; the previous one when it asks for nothing.
std::chrono::milliseconds next_poll_timeout(const Json& reply, std::chrono::milliseconds previous) {
  const auto it = reply.find("longpolling_timeout_ms");
  if (it == reply.end() || !it->is_number()) return previous;
  const double ms = it->get<double>();
  if (!(ms == ms)) return previous;
  const double low = std::chrono::duration<double, std::milli>(POLL_TIMEOUT_MIN).count();
  const double high = std::chrono::duration<double, std::milli>(POLL_TIMEOUT_MAX).count();
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(ms, low, high)));
}

bool empty_text(const std::optional<std::string>& field) { return !field || field->empty(); }

// True when the link has all a send needs: a token, a user and a context token.
bool complete(const WeChatBot::Link& link) {
  return !empty_text(link.token) && !empty_text(link.user_id) && !empty_text(link.context_token);
}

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

// Returns options whose spawn is set: the caller's, else one that runs on a detached thread.
WeChatBot::Options with_spawn(WeChatBot::Options options) {
  if (!options.spawn) options.spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  return options;
}

}  // namespace

WeChatBot::WeChatBot() : WeChatBot(Options{}) {}

WeChatBot::WeChatBot(Options options)
    : options_(with_spawn(std::move(options))),
      observer_(options_.observer ? *options_.observer : nobody()),
      clock_(options_.clock ? *options_.clock : system_clock()),
      outbox_(Outbox::Io{
          &clock_, options_.pace,
          [this](const std::string& text, const std::string& client_id) { return _post_message(text, client_id); },
          [this] {
            // NOTE: sends are paced a second apart, so no two first tries share a millisecond.
            const auto millis = static_cast<std::int64_t>(std::floor(clock_.wall() * 1000));
            return "kestova:" + std::to_string(millis);
          },
          options_.spawn,
          [this](int delivered, std::size_t still, Hold reason) { observer_.answers_late(delivered, still, reason); },
          options_.trace}),
      typing_(TypingIndicator::Io{
          &clock_,
          [this] { return link().context_token.value_or(""); },
          [this](const std::string& context_token) {
            const Link current = link();
            if (!complete(current)) return std::string();
            const Json reply =
                getconfig(*current.user_id, context_token, current.token, current.base_url, options_.transport);
            if (!reply.is_object() || !code_accepted(result_code(reply))) return std::string();
            return text_member(reply, "typing_ticket");
          },
          [this](const std::string& ticket, TypingStatus status) {
            const Link current = link();
            if (!complete(current)) return false;
            const Json reply =
                sendtyping(*current.user_id, ticket, status, current.token, current.base_url, options_.transport);
            return reply.is_object() && code_accepted(result_code(reply));
          },
          options_.spawn,
      }) {
  link_.base_url = options_.base;
}

WeChatBot::~WeChatBot() {
  stop_.set();
  typing_.stop();
  outbox_.stop();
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
  options_.transport.warm(join_url(current.base_url, SEND_ENDPOINT), CALL_TIMEOUT);
}

void WeChatBot::begin_typing() { typing_.begin(); }

void WeChatBot::end_typing() { typing_.end(); }

std::size_t WeChatBot::waiting() const { return outbox_.waiting(); }

LinkState WeChatBot::state() const {
  return const_cast<Outbox&>(outbox_).with_policy([](LinkPolicy& p) { return p.state(); });
}

std::string WeChatBot::shutdown_line() const {
  const std::size_t n = outbox_.waiting();
  if (n == 0) return {};
  return "程序结束：有 " + std::to_string(n) + " 条解答未能送达微信（内容已在上方显示）";
}

void WeChatBot::login() {
  _link(false);
  if (!options_.live) return;
  running_ = true;
  // The signal is shared: the destructor may wake and end the bot while set() still runs.
  auto run = [this, ended = ended_] {
    try {
      _keep_linked();
    } catch (const std::exception& e) {
      observer_.failed(LinkFailure::live_link, e.what());
    }
    ended->set();
  };
  try {
    options_.spawn(run);
  } catch (const std::exception& e) {
    // Without the live link the answers still go out until the allowance is spent.
    running_ = false;
    observer_.failed(LinkFailure::receiver, e.what());
  }
}

void WeChatBot::_link(bool renewing) {
  for (;;) {
    if (_scan(renewing)) return;
    // Nobody scanned the last codes: wait for the user to ask for another one.
    const bool enter = observer_.codes_stopped();
    if (stop_.is_set()) throw WeChatError("已停止");
    if (!enter) throw NoConsoleInput();
  }
}

bool WeChatBot::_scan(bool renewing) {
  std::string poll_base = options_.base;
  for (int codes = 1;; ++codes) {
    observer_.event(LinkEvent::fetching_code);
    Json request = Json::object();
    request["local_token_list"] = Json::array();
    const Json qr = _post(std::string(QR_ENDPOINT) + "?bot_type=" + std::string(BOT_TYPE), request, std::nullopt,
                          CALL_TIMEOUT, options_.base, options_.transport);
    expect_object(qr, QR_ENDPOINT);
    const std::string qrcode = text_member(qr, "qrcode");
    const std::string content = text_member(qr, "qrcode_img_content");
    if (qrcode.empty() || content.empty()) throw Quoted<WeChatError>("获取二维码失败: ", render(qr));
    observer_.show_code(content, renewing);

    poll_base = options_.base;
    bool scanned = false;
    const std::string status_endpoint = std::string(STATUS_ENDPOINT) + "?qrcode=" + percent_encode(qrcode);
    const double deadline = clock_.wall() + SCAN_S;
    bool expired = false;
    bool blocked = false;
    // The digits the user typed, for the next poll only.
    std::optional<std::string> pair_code;
    while (!expired && !blocked && clock_.wall() < deadline) {
      if (renewing && stop_.is_set()) throw WeChatError("已停止");
      const std::string endpoint = pair_code ? status_endpoint + "&verify_code=" + percent_encode(*pair_code, "")
                                             : status_endpoint;
      const bool with_code = pair_code.has_value();
      pair_code.reset();
      const auto reply =
          attempt([&] { return _get(endpoint, std::nullopt, STATUS_TIMEOUT, poll_base, options_.transport); });
      if (!reply) {
        clock_.sleep(POLL_PAUSE_S);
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
          cursor_.clear();
        }
        if (renewing)
          outbox_.with_policy([](LinkPolicy& p) {
            p.relinked();
            return 0;
          });
        observer_.event(LinkEvent::confirmed);
        masking_token(std::optional<std::string>(token), [&] { _wait_context_token(renewing); });
        return true;
      }
      if (status == "expired") {
        expired = true;
        break;
      }
      if (status == "verify_code_blocked") {
        // Too many wrong codes: this QR code is spent, and a new one is scanned afresh.
        blocked = true;
        break;
      }
      if (status == "need_verifycode") {
        // The phone shows digits that confirm the login; asked again right after a code, the code
        // was wrong.
        pair_code = observer_.pair_code(with_code);
        if (!pair_code) throw NoConsoleInput();
        scanned = true;
        continue;
      }
      if ((status == "scaned" || status == "scaned_but_redirect") && !scanned) {
        scanned = true;
        observer_.event(LinkEvent::scanned);
      }
      if (status == "scaned_but_redirect") {
        const std::string moved = redirect_base(text_member(*reply, "redirect_host"), options_.base);
        if (!moved.empty()) poll_base = moved;
      }
      clock_.sleep(POLL_PAUSE_S);
    }
    if (blocked) {
      observer_.event(LinkEvent::code_blocked);
      codes = 0;  // the code was scanned: the count of unscanned codes starts again
      continue;
    }
    if (codes < MAX_UNSCANNED_CODES) {
      observer_.event(expired ? LinkEvent::code_expired : LinkEvent::code_unconfirmed);
      continue;
    }
    if (renewing) return false;
    throw WeChatError(expired ? "二维码已过期，请重启程序重新扫码" : "扫码超时（5 分钟），请重启程序重试");
  }
}

void WeChatBot::_wait_context_token(bool renewing) {
  observer_.event(LinkEvent::awaiting_first_message);
  const Link current = link();
  std::string cursor;
  const double deadline = clock_.wall() + FIRST_MESSAGE_S;
  while (clock_.wall() < deadline) {
    if (renewing && stop_.is_set()) throw WeChatError("已停止");
    const Fetch fetch = _fetch(current, cursor);
    const auto& reply = fetch.reply;
    if (!reply) {
      if (!fetch.cursor.empty()) cursor = fetch.cursor;
      clock_.sleep(FETCH_PAUSE_S);
      continue;
    }
    expect_object(*reply, UPDATES_ENDPOINT);
    Updates updates = read_updates(*reply, current.user_id.value_or(""));
    // A reply with a result code other than success is a failed fetch too: without the pause an
    // immediate refusal would make this loop spin.
    if (updates.result == Updates::Result::malformed) {
      throw Quoted<WeChatError>(std::string("微信接口 ") + UPDATES_ENDPOINT + " 返回格式异常: ", render(*reply));
    }
    if (updates.result != Updates::Result::ok) {
      clock_.sleep(FETCH_PAUSE_S);
      continue;
    }
    if (!updates.cursor.empty()) cursor = updates.cursor;
    copies_.drop(updates, clock_.wall());
    if (updates.newest_token.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      cursor_ = cursor;
    }
    _take_messages(updates, current);
    if (renewing) observer_.event(LinkEvent::renewed);
    observer_.event(LinkEvent::linked);
    const std::string connected = observer_.connected_message();
    if (connected.empty()) return;
    try {
      send_text(connected);
    } catch (const SendHeld& e) {
      observer_.failed(LinkFailure::connected_message, {}, e.reason());
    } catch (const std::exception& e) {
      observer_.failed(LinkFailure::connected_message, e.what());
    }
    return;
  }
  throw WeChatError(renewing ? "10 分钟内未收到您的微信消息" : "10 分钟内未收到您的微信消息，请重启程序后再发一条");
}

void WeChatBot::_take_messages(const Updates& updates, const Link&) {
  if (!updates.newest_token.empty()) {
    {
      std::lock_guard lock(mutex_);
      link_.context_token = updates.newest_token;
    }
    outbox_.with_policy([&](LinkPolicy& p) {
      p.user_wrote(updates.newest_at, clock_.wall());
      return 0;
    });
  }
  if (options_.on_user_message) {
    for (const auto& message : updates.messages) {
      try {
        options_.on_user_message(message);
      } catch (const std::exception&) {
        // A follow-up's failure is its own; the link goes on.
      }
    }
  }
}

void WeChatBot::send_text(const std::string& text) {
  const Link current = link();
  if (!complete(current)) {
    throw WeChatError(GUARD_MESSAGE);
  }
  const auto outcome = outbox_.extra(text, SendKind::message);
  if (!outcome) {
    throw SendHeld(outbox_.with_policy([this](LinkPolicy& p) { return p.answers_wait_for(clock_.wall()); }));
  }
  if (outcome->result != SendResult::accepted)
    throw Quoted<WeChatError>(outcome->error, std::min(outcome->quote_at, outcome->error.size()));
}

SendOutcome WeChatBot::_post_message(const std::string& text, const std::string& client_id) {
  const Link current = link();
  if (!complete(current)) {
    return {SendResult::refused, GUARD_MESSAGE, std::string(GUARD_MESSAGE).size()};
  }
  try {
    SendOutcome outcome;
    masking_token(current.token, [&] {
      Json item = Json::object();
      item["type"] = 1;
      item["text_item"]["text"] = text;
      Json msg = Json::object();
      msg["from_user_id"] = "";
      msg["to_user_id"] = *current.user_id;
      msg["client_id"] = client_id;
      msg["message_type"] = 2;
      msg["message_state"] = 2;
      msg["item_list"] = Json::array({item});
      msg["context_token"] = *current.context_token;
      Json request = Json::object();
      request["msg"] = std::move(msg);
      request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);

      const Json reply =
          _post(SEND_ENDPOINT, request, current.token, CALL_TIMEOUT, current.base_url, options_.transport);
      expect_object(reply, SEND_ENDPOINT);
      const Json code = result_code(reply);
      if (!code_accepted(code)) {
        // NOTE: the token is masked before the cut, so that no part of it is left at the cut's end.
        throw SendRefused("微信发送失败 ret=" + render(code) + ": ",
                          utf8_prefix(mask_token(compact_json(reply, ILINK_REPLY_CUT + current.token->size()),
                                                 current.token),
                                      ILINK_REPLY_CUT),
                          code);
      }
    });
    return outcome;
  } catch (const SendRefused& e) {
    return {code_is(e.code(), SESSION_EXPIRED) ? SendResult::send_expired : SendResult::refused, e.what(),
            e.quote_at()};
  } catch (const std::exception& e) {
    // Time-outs, broken connections, non-200 statuses and garbled replies are tried again.
    const auto* mark = dynamic_cast<const ReplyQuote*>(&e);
    const std::string what = e.what();
    return {SendResult::transport, what, mark ? mark->quote_at() : what.size()};
  }
}

std::uint64_t WeChatBot::expect_answer() { return outbox_.expect(); }

void WeChatBot::drop_answer(std::uint64_t ticket) { outbox_.drop(ticket); }

Delivery WeChatBot::send_answer(std::uint64_t ticket, std::vector<std::string> pieces) {
  return outbox_.answer(ticket, std::move(pieces));
}

bool WeChatBot::send_extra(const std::string& text) {
  const Link current = link();
  if (!complete(current)) return false;
  const auto outcome = outbox_.extra(text);
  if (!outcome) return false;
  if (outcome->result != SendResult::accepted)
    throw Quoted<WeChatError>(outcome->error, std::min(outcome->quote_at, outcome->error.size()));
  return true;
}

WeChatBot::Fetch WeChatBot::_fetch(const Link& current, const std::string& cursor) {
  // NOTE: a poll that came back at once with nothing would otherwise be sent again at once, and
  // a service that answers every poll so makes thousands of requests a second.
  if (last_poll_) {
    const double since = clock_.monotonic() - *last_poll_;
    if (since < POLL_SPACING_S) clock_.wait(stop_, POLL_SPACING_S - since);
  }
  last_poll_.reset();
  Json request = Json::object();
  request["get_updates_buf"] = cursor;
  request["base_info"]["channel_version"] = std::string(CHANNEL_VERSION);
  // The body is kept, so that the cursor of a reply that cannot be read is still found.
  std::string body;
  IlinkTransport transport = options_.transport;
  transport.post = [&](const std::string& url, const platform::HttpHeaders& headers, const std::string& sent,
                       std::chrono::milliseconds timeout) {
    platform::HttpResponse response = options_.transport.post(url, headers, sent, timeout);
    body = response.body;
    return response;
  };
  const double started = clock_.monotonic();
  Fetch fetch;
  fetch.reply = attempt(
      [&] { return _post(UPDATES_ENDPOINT, request, current.token, poll_timeout_, current.base_url, transport); },
      &fetch.why);
  if (!fetch.reply) {
    fetch.why = mask_token(fetch.why, current.token);
    if (!body.empty()) fetch.cursor = cursor_of_unreadable(body);
    return fetch;
  }
  if (!fetch.reply->is_object()) return fetch;
  poll_timeout_ = next_poll_timeout(*fetch.reply, poll_timeout_);
  const auto msgs = fetch.reply->find("msgs");
  const bool empty = msgs == fetch.reply->end() || !msgs->is_array() || msgs->empty();
  if (empty && code_accepted(result_code(*fetch.reply))) last_poll_ = started;
  return fetch;
}

void WeChatBot::_keep_linked() {
  int failures = 0;
  bool told = false;
  // Counts one failed fetch; tells the observer once when they keep failing.
  const auto failed = [&](const std::string& why) {
    if (++failures >= FETCH_FAILURES_TOLD && !told) {
      told = true;
      observer_.failed(LinkFailure::fetch, why);
    }
  };
  while (!stop_.is_set()) {
    const Link current = link();
    std::string cursor;
    {
      std::lock_guard lock(mutex_);
      cursor = cursor_;
    }
    const Fetch fetch = _fetch(current, cursor);
    if (stop_.is_set()) return;
    if (!fetch.reply) {
      if (!fetch.cursor.empty()) {
        // The reply cannot be read, but its cursor can: the next fetch goes on past it.
        std::lock_guard lock(mutex_);
        cursor_ = fetch.cursor;
      }
      failed(fetch.why);
      clock_.wait(stop_, FETCH_PAUSE_S);
      continue;
    }
    Updates updates = read_updates(*fetch.reply, current.user_id.value_or(""));
    if (updates.result == Updates::Result::expired) {
      failures = 0;
      told = false;
      if (!_renew()) return;
      continue;
    }
    if (updates.result != Updates::Result::ok) {
      failed(std::string("微信接口 ") + UPDATES_ENDPOINT + " 返回: " + render(result_code(*fetch.reply)));
      clock_.wait(stop_, FETCH_PAUSE_S);
      continue;
    }
    if (told) observer_.event(LinkEvent::fetch_recovered);
    failures = 0;
    told = false;
    {
      std::lock_guard lock(mutex_);
      if (!updates.cursor.empty()) cursor_ = updates.cursor;
    }
    copies_.drop(updates, clock_.wall());
    _take_messages(updates, current);
    if (!updates.newest_token.empty()) outbox_.pump();
  }
}

bool WeChatBot::_renew() {
  outbox_.with_policy([](LinkPolicy& p) {
    p.session_expired();
    return 0;
  });
  {
    // A new session starts its updates from an empty cursor.
    std::lock_guard lock(mutex_);
    cursor_.clear();
  }
  observer_.event(LinkEvent::renewal_begins);
  // The pause doubles after each failure in a row, so that an offline hour does not fill the
  // console with a line every few seconds.
  for (double pause = RELINK_PAUSE_S;; pause = std::min(pause * 2, RELINK_PAUSE_MAX_S)) {
    try {
      _link(true);
      break;
    } catch (const NoConsoleInput&) {
      // Fetching more codes would print one every few minutes that nobody can ask for or stop.
      observer_.event(LinkEvent::renewal_stopped);
      return false;
    } catch (const std::exception& e) {
      if (stop_.is_set()) return false;
      observer_.failed(LinkFailure::renewal, e.what());
      if (clock_.wait(stop_, pause)) return false;
    }
  }
  outbox_.pump();
  return true;
}

}  // namespace kestova

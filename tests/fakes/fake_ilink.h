// A fake of WeChat's iLink bot service for tests: an HTTP/1.1 server on 127.0.0.1 that answers
// from a script and records every request exactly as it arrived.
//
// In a test:
//
//   kestova::fakes::FakeIlink ilink;                       // ephemeral port, happy-path defaults
//   ilink.script("ilink/bot/get_qrcode_status", {FakeReply::json({{"status", "wait"}}),
//                                                FakeReply::json(confirmed)});
//   ... point the client at ilink.base_url() ("http://127.0.0.1:PORT") ...
//   auto sent = ilink.requests("ilink/bot/sendmessage");  // method, target, headers, body
//
// Scripts are per endpoint path (no leading slash, no query). Each request to the path takes
// the next reply of its script; the last reply repeats once the script is used up. A path
// without a script gets the default reply: a QR code, "confirmed" with a token, one message
// with a context token, and {"ret": 0} for a send, in the shapes the real service uses; any
// other path gets 404. "${BASE_URL}" in a reply body becomes the fake's own base URL.
//
// Requests are recorded as they arrive: the method, the target (path with query) as sent, every
// header line in arrival order with its name as written, and the body bytes. on_request runs
// for each request, on the server's thread, before the reply is chosen, so a hook may advance
// a test clock or change a script.
//
// The standalone program fake_ilink wraps this class for shell tests:
//
//   fake_ilink [--scenario FILE] [--record FILE] [--port N]
//
// It prints the port on the first line of standard output, appends each request to the record
// file as one JSON line ({"method", "target", "headers": [[name, value], ...], "body",
// "body_base64"}), and runs until SIGTERM or SIGINT. The scenario file holds
//
//   {"replies": {"ilink/bot/get_qrcode_status": [{"json": {"status": "wait"}, "delay_ms": 50},
//                                               {"status": 500, "body": "busy"},
//                                               {"drop": true}]}}
//
// where a reply has "status" (200), "json" (any JSON value, sent as its text) or "body" (raw
// text), "content_type" ("application/json"), "delay_ms" (0) and "drop" (false: close the
// connection without an answer), and for faults "stall" (false: never answer), "reset_after"
// (bytes of the body sent before the connection is reset), "drip_ms" (the body one byte at a
// time, this far apart), "filler" (bytes of 'x' streamed after the body) and "close_delimited"
// (false: no Content-Length, the body ends when the connection closes), "rules" (false: the
// service's rules answer, as if the path had no script) and "until_user_message" (false: the
// reply waits until the user next writes, as a send the service holds while the user types).
//
// Without a script the fake plays the service by the rules the real one enforces (ServiceRules):
// a confirmed login starts a session whose token the update and send calls must carry (-14 once
// it has expired); the user writes once after each confirmed login, and a test may let the user
// write again at any time; every user message carries a fresh context token and opens an
// allowance of ten bot messages; bursts, overlong texts and sends a day after the user's last
// message are refused with ret -2, and so is a send with any context token but the user's newest;
// an update fetch with nothing new is held like the real long
// poll. A getupdates script, once used up, hands over to these rules (its last reply repeated
// would look like a new user message on every fetch). Scripted confirmed replies start a
// session too, with their own token and user.
//
// The standalone program takes the rules from the scenario file's "service" object
// ({"hold_ms", "allowance", "burst_penalty_s", "max_text", "user_id", "bot_token",
// "context_token", "first_message", "first_batch", "first_strangers", "pair_code",
// "pair_code_tries", "longpolling_timeout_ms"}) and from --hold-ms N, and answers control calls
// that are not recorded: POST /fake/user_message ({"text": ...}, with "quote" and "quote_title" a text that
// quotes an earlier message, with "voice" a voice item and its transcript or null), POST /fake/copy
// ({"with_id": false}: the user's latest message again, without its message_id), POST /fake/bad_text
// ({"text": ...}: see deliver_bad_text()), POST /fake/expire, POST /fake/expire_sends
// (sends alone answer -14 until the user writes), POST /fake/hold_next_send (the next send is
// held until the user writes, then refused), POST /fake/refuse ({"seconds": N}: every send
// refused with ret -2 that long), POST /fake/advance
// ({"seconds": N}, the fake's clock), POST /fake/expire_typing (every typing ticket lapses) and
// GET /fake/state (the service's counts, see stats()).
//
// The typing indicator plays by the rules public reports give: getconfig ({"ilink_user_id",
// "context_token"}) returns a typing_ticket for a context token the service issued (ret -2
// "ilink_user_id required" without the user), sendtyping ({"ilink_user_id", "typing_ticket",
// "status"}) takes status 1 (shown) or 2 (ended) with a live ticket and refuses a lapsed one with
// ret -2. Neither counts against the allowance or the burst rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/loopback_server.h"

namespace kestova::fakes {

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;                        // real pause before answering
  bool drop = false;                       // close the connection without an answer
  bool stall = false;                      // never answer; the connection stays open
  std::optional<std::size_t> reset_after;  // bytes of the body sent, then a reset (RST)
  int drip_ms = 0;                         // the body one byte at a time, this far apart
  std::size_t filler = 0;                  // bytes of 'x' streamed after the body
  bool close_delimited = false;            // no Content-Length: the body ends at close
  bool by_rules = false;                   // answered by the service's rules, as if unscripted
  bool until_user_message = false;         // held until the user next writes, then answered

  static FakeReply json(const nlohmann::ordered_json& value, int status = 200);
  static FakeReply text(std::string body, int status = 200, std::string content_type = "text/plain");
  static FakeReply dropped();
  // A script entry that lets the service's rules answer this request.
  static FakeReply rules();
  // Reads one reply of a scenario file.
  static FakeReply from_json(const nlohmann::json& entry);
};

// One request as it arrived.
struct FakeRequest {
  std::string method;
  std::string target;                                        // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // Returns the target without the leading slash and the query.
  std::string path() const;
  // Returns the value of the first header of that name (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Returns how many header lines carry that name (compared without case).
  std::size_t header_count(std::string_view name) const;
  // Decodes the body as JSON, members in their order.
  nlohmann::ordered_json json() const;
  // Returns the record line of the standalone program.
  nlohmann::ordered_json to_json() const;
};

using FakeScenario = std::map<std::string, std::vector<FakeReply>>;

// How the fake service behaves where no script speaks; the defaults are the real service's.
struct ServiceRules {
  int allowance = 10;   // bot messages per user message (per context token)
  int burst_sends = 3;  // this many sends within burst_window are refused,
  double burst_window_s = 1.0;
  double burst_penalty_s = 60;                  // and so is every send until this long after
  std::size_t max_text = 6000;                  // longest text accepted, in code points
  double silence_limit_s = 24 * 3600;           // sends refused this long after the user's message
  std::chrono::milliseconds hold{35000};        // an update fetch with nothing new waits this long
  std::chrono::milliseconds keep_alive{60000};  // an idle kept connection is closed after this
  bool first_message = true;                    // the user writes once after each confirmed login
  int first_batch = 1;                          // that many messages of the user in one batch
  bool first_strangers = false;                 // before them: another user's message and one of
                                                // the user's without a context token
  std::string user_id = "o9cq80fakeuser@im.wechat";
  std::string bot_id = "fakebot0001@im.bot";
  std::string bot_token = "fakebot0001@im.bot:0600a1b2c3d4e5f6";
  std::string context_token = "AARzJWAFAAABAAAAAAC1fakecontexttoken";
  std::function<double()> clock;   // seconds; empty: a steady clock plus advance()
  std::string public_url;          // the baseurl a login names; empty: the fake's own
                                   // (another: a relay in front of the fake)
  std::string pair_code;           // non-empty: the status poll answers need_verifycode
                                   // until a poll carries these digits as verify_code
  int pair_code_tries = 3;         // wrong codes before verify_code_blocked
  int longpolling_timeout_ms = 0;  // non-zero: every update reply asks for this time-out

  // Reads the "service" object of a scenario file.
  static ServiceRules from_json(const nlohmann::json& entry);
};

// What the service did with the sends it judged itself (scripted replies are not counted).
struct ServiceStats {
  std::vector<std::string> accepted;   // texts, in order
  std::map<std::string, int> refused;  // by reason: allowance, burst, length, silence,
                                       // stale (not the newest token), held (refuse()),
                                       // context (a token it never issued), expired
  int sessions = 0;                    // confirmed logins
  int user_messages = 0;
  int connections = 0;        // connections accepted
  int heads = 0;              // HEAD requests (connections opened ahead of calls)
  std::vector<int> typing;    // statuses sendtyping took, in order
  int typing_tickets = 0;     // tickets getconfig gave out
  int typing_refused = 0;     // typing calls refused (a lapsed ticket, no user)
  bool typing_shown = false;  // the indicator shows now (last status taken was 1)
  nlohmann::ordered_json to_json() const;
};

// Reads a scenario file's content: {"replies": {path: reply or [reply, ...]}}.
FakeScenario scenario_from_json(const nlohmann::json& entry);

class FakeIlink {
 public:
  // Starts listening on 127.0.0.1:port (0: an ephemeral port); throws std::runtime_error.
  explicit FakeIlink(FakeScenario scenario = {}, int port = 0, ServiceRules rules = {});
  // Stops: open connections are closed, pending delays cut short, every thread joined.
  ~FakeIlink();
  FakeIlink(const FakeIlink&) = delete;
  FakeIlink& operator=(const FakeIlink&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  // Replaces the script of a path and restarts it from its first reply.
  void script(const std::string& path, std::vector<FakeReply> replies);
  // Sets the hook that sees each request before its reply is chosen.
  void on_request(std::function<void(const FakeRequest&)> hook);

  // Returns every request so far, or those to one path, in arrival order.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view path) const;
  // Waits until count requests to path have arrived; returns whether they did in time.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;

  // Returns the default reply of a path (404 for paths the service does not have): the shape
  // of the first reply of each call. The running fake answers from its rules instead.
  static FakeReply default_reply(std::string_view path);

  // Lets the user write to the bot: a message with a fresh context token, which a held update
  // fetch receives at once. Returns its context token.
  std::string deliver_user_message(const std::string& text = "继续");
  // Lets the user write one item of another kind: a quote, a voice message. Returns its context token.
  std::string deliver_user_item(const nlohmann::ordered_json& item);
  // Delivers the user's latest message again, as the service does at times: with its message_id,
  // or without one. Returns its context token.
  std::string deliver_copy(bool with_id = true);
  // Lets the user write a text that reaches the bot as a lone surrogate escape and a byte that is
  // no UTF-8 around text, in one batch after it. Returns its context token.
  std::string deliver_bad_text(const std::string& text);
  // Ends the current session: update fetches and sends answer -14 until the next confirmed login.
  void expire_session();
  // Times out the sends alone: they answer -14 until the user next writes; fetches keep working.
  void expire_sends();
  // Holds the next send until the user has written and the bot has fetched it, then refuses it.
  void hold_next_send();
  // Refuses every send with ret -2 for this many seconds of the fake's clock.
  void refuse_sends_for(double seconds);
  // Lets every typing ticket lapse: sendtyping refuses them until getconfig gives a new one.
  void expire_typing_tickets();
  // Moves the fake's own clock (when rules.clock is empty).
  void advance(double seconds);
  ServiceStats stats() const;

 private:
  struct Session {
    std::string token, user;
    bool expired = false;
    bool sends_expired = false;    // -14 on sends alone, until the user writes
    std::string newest_context;    // the context token of the user's latest message
    std::size_t first_update = 0;  // its stream begins at this index of updates_
  };
  struct Allowance {
    double issued_at = 0;
    int used = 0;
  };
  double now_locked() const;
  // Starts a session when reply is a confirmed status; with the lock held.
  void note_confirmed(const std::string& body);
  std::string user_message_locked(const std::string& text);
  std::string user_item_locked(const nlohmann::ordered_json& item);
  // Adds a message to the update stream from someone else, with a token of theirs.
  void stranger_message_locked();
  // Answers getupdates and sendmessage by the rules; lock is held and may be released to wait.
  FakeReply service_reply(const FakeRequest& request, std::unique_lock<std::mutex>& lock);
  FakeReply send_by_rules(const FakeRequest& request);
  // Answers getconfig and sendtyping by the rules; with the lock held and a live session.
  FakeReply typing_by_rules(const FakeRequest& request);
  // Answers a control call (paths under fake/).
  FakeReply control_reply(const FakeRequest& request);

  // Records a request of the server and answers it; may wait, as a long poll does.
  Reply handle(const Request& request);
  // Chooses the reply; arrived_after is the length of the update stream when the request came.
  FakeReply next_reply(const FakeRequest& request, std::size_t arrived_after);

  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  FakeScenario scenario_;
  std::map<std::string, std::size_t> served_;  // replies taken per path
  std::vector<FakeRequest> requests_;
  std::function<void(const FakeRequest&)> hook_;

  ServiceRules rules_;
  double offset_ = 0;  // advance() on the built-in clock
  std::optional<Session> session_;
  std::vector<nlohmann::ordered_json> updates_;  // every message of every session, in order
  std::map<std::string, Allowance> allowances_;  // by context token
  std::vector<double> send_times_;               // arrivals of judged sends, for bursts
  double penalty_until_ = -1;
  double refused_until_ = -1;  // refuse_sends_for()
  bool hold_next_send_ = false;
  int stranger_messages_ = 0;
  int wrong_pair_codes_ = 0;                 // for the code being confirmed
  std::size_t fetched_upto_ = 0;             // updates_ carried by a fetch so far
  std::vector<std::string> typing_tickets_;  // tickets that sendtyping takes
  ServiceStats stats_;
  // Last, so that it starts once everything its handler reads is there.
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace kestova::fakes

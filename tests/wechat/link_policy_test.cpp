/*
 * Exercises the rules for when a message may be sent to the user, and the parsing of update
 * replies that tells when the user wrote. LinkPolicy gets every time as an argument, so the tests
 * move through hours without a clock. user_wrote opens the link and renews the allowance, sent
 * feeds back how a send ended, and may_send gives the verdict for the next one. A result carries
 * the generation read when its send began, which ties it to the user's message it followed.
 */
#include "wechat/link_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestova {
namespace {

using Json = nlohmann::ordered_json;
using Action = Verdict::Action;

// Whole seconds of this size are exact in a double, so the tests can compare sums and differences
// with EXPECT_EQ.
constexpr double NOW = 1.7e9;

// A policy brought into state with used messages of its allowance spent.
LinkPolicy policy_in(LinkState state, int used, double user_at = NOW - 60) {
  // A new policy is already in linking, so it is returned before user_wrote would open it.
  LinkPolicy p;
  if (state == LinkState::linking) return p;
  p.user_wrote(user_at, user_at);
  // Each accepted send spends one message. This comes before the switch, since the failures and
  // endings there take the link out of open.
  for (int i = 0; i < used; ++i) p.sent(SendResult::accepted, p.generation(), NOW);
  switch (state) {
    case LinkState::waiting_user: p.sent(SendResult::refused, p.generation(), NOW); break;
    case LinkState::retrying: p.sent(SendResult::transport, p.generation(), NOW); break;
    case LinkState::expired: p.session_expired(); break;
    case LinkState::stopped: p.stop(); break;
    default: break;
  }
  EXPECT_EQ(p.state(), state);
  return p;
}

// The allowance is 10 messages. Answers that cannot go are held for later, while extras are left
// out for good. An extra needs room left after it for the answers: with 2 used, 8 remain and
// sending leaves 7, which is enough, but with 3 used it would leave 6. More answers owed raise
// that reserve: for 9 owed, an unused allowance leaves exactly 9, and one message already used
// leaves 8.
TEST(LinkPolicy, DecidesEachSendByStateKindAndAllowance) {
  struct Row {
    LinkState state;
    SendKind kind;
    int used;            // of the allowance
    std::size_t pieces;  // left of the answer, this one included
    int expected;        // tasks still owing an answer
    Action action;
    Hold reason;
    // True when the verdict asks that this message also tell the user to write again. That falls
    // on an answer's last piece when 2 or fewer messages would remain, or on the allowance's last
    // message whichever piece it is.
    bool keep_writing;
  };
  const auto answer = SendKind::answer, extra = SendKind::extra, message = SendKind::message;
  const Row rows[] = {
      {LinkState::open, answer, 0, 1, 0, Action::send, Hold::none, false},
      {LinkState::open, answer, 7, 1, 0, Action::send, Hold::none, true},   // leaves 2: ask to write
      {LinkState::open, answer, 6, 1, 0, Action::send, Hold::none, false},  // leaves 3
      {LinkState::open, answer, 7, 3, 0, Action::send, Hold::none, false},  // not the last piece
      {LinkState::open, answer, 9, 3, 0, Action::send, Hold::none, true},   // the allowance's last message
      {LinkState::open, answer, 10, 1, 0, Action::hold, Hold::allowance, false},
      {LinkState::open, extra, 0, 1, 0, Action::send, Hold::none, false},
      {LinkState::open, extra, 2, 1, 0, Action::send, Hold::none, false},            // 8 remain: the last extra
      {LinkState::open, extra, 3, 1, 0, Action::leave_out, Hold::allowance, false},  // 7 kept for answers
      {LinkState::open, extra, 0, 1, 9, Action::send, Hold::none, false},            // 9 left for 9 answers
      {LinkState::open, extra, 1, 1, 9, Action::leave_out, Hold::allowance, false},  // an owed answer's room
      {LinkState::waiting_user, message, 0, 1, 0, Action::send, Hold::none, false},
      {LinkState::linking, answer, 0, 1, 0, Action::hold, Hold::expired, false},
      {LinkState::waiting_user, answer, 0, 1, 0, Action::hold, Hold::refused, false},
      {LinkState::waiting_user, extra, 0, 1, 0, Action::leave_out, Hold::refused, false},
      {LinkState::retrying, answer, 0, 1, 0, Action::hold, Hold::transport, false},
      {LinkState::expired, answer, 0, 1, 0, Action::hold, Hold::expired, false},
      {LinkState::expired, extra, 0, 1, 0, Action::leave_out, Hold::expired, false},
      {LinkState::stopped, answer, 0, 1, 0, Action::hold, Hold::stopped, false},
  };
  for (const auto& r : rows) {
    const char* kind = r.kind == answer ? " answer" : r.kind == extra ? " extra" : " message";
    SCOPED_TRACE(std::string(state_name(r.state)) + kind + " used " + std::to_string(r.used) + " pieces " +
                 std::to_string(r.pieces) + " expected " + std::to_string(r.expected));
    // The user wrote 60 s before NOW here, so the silence limit plays no part in these rows.
    const LinkPolicy p = policy_in(r.state, r.used);
    const Verdict v = p.may_send(r.kind, r.pieces, r.expected, NOW);
    EXPECT_EQ(v.action, r.action);
    EXPECT_EQ(v.reason, r.reason);
    EXPECT_EQ(v.keep_writing, r.keep_writing);
  }
}

// The limit itself already holds: one second short of SILENCE_LIMIT_S still sends. A plausible
// time in the message moves the start back, so for one written 600 s before it was seen, a send
// SILENCE_LIMIT_S - 600 after that moment is already at the limit.
TEST(LinkPolicy, CountsTheDayFromTheMessagesOwnTimeWhenItIsPlausible) {
  struct Row {
    std::optional<double> sent_at;  // relative to the moment the bot saw the message
    double later;                   // when the send is tried, after that moment
    Action action;
  };
  // In the last row, believing the time would put the send 90000 s further past the user's message
  // and hold it. Counting from the moment the message was seen leaves one second to spare.
  const Row rows[] = {
      {std::nullopt, SILENCE_LIMIT_S - 1, Action::send},
      {std::nullopt, SILENCE_LIMIT_S, Action::hold},
      {-600.0, SILENCE_LIMIT_S - 601, Action::send},
      {-600.0, SILENCE_LIMIT_S - 600, Action::hold},  // written 10 minutes before it was seen
      {+600.0, SILENCE_LIMIT_S - 1, Action::send},    // a time ahead of the clock is not believed
      {-90000.0, SILENCE_LIMIT_S - 1, Action::send},  // nor one from another day
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.sent_at.value_or(0)) + " then " + std::to_string(r.later));
    LinkPolicy p;
    p.user_wrote(r.sent_at ? std::optional<double>(NOW + *r.sent_at) : std::nullopt, NOW);
    EXPECT_EQ(p.may_send(SendKind::answer, 1, 0, NOW + r.later).action, r.action);
  }
}

TEST(LinkPolicy, AFailureOfASendThatBeganBeforeTheUserWroteLeavesTheLinkOpen) {
  for (const auto result : {SendResult::refused, SendResult::send_expired, SendResult::transport}) {
    LinkPolicy p = policy_in(LinkState::open, 3);
    // The generation is read before the user writes and handed back afterwards, as happens when a
    // slow send fails after a new message has come in.
    const auto began = p.generation();
    p.user_wrote(std::nullopt, NOW);
    p.sent(result, began, NOW);
    EXPECT_EQ(p.state(), LinkState::open);
    // The full allowance shows both that user_wrote gave back the three spent messages and that
    // the late failure took nothing from the new ones.
    EXPECT_EQ(p.left(), SEND_ALLOWANCE);
  }
}

TEST(LinkPolicy, FailuresWaitByKindAndTheUsersMessageReopens) {
  struct Row {
    SendResult result;
    LinkState state;
    Hold reason;
  };
  // Two results share the state waiting_user, so the state alone does not tell why sending
  // stopped. The reason is kept beside it and comes back from may_send.
  const Row rows[] = {
      {SendResult::refused, LinkState::waiting_user, Hold::refused},
      {SendResult::send_expired, LinkState::waiting_user, Hold::send_expired},
      {SendResult::transport, LinkState::retrying, Hold::transport},
  };
  for (const auto& r : rows) {
    LinkPolicy p = policy_in(LinkState::open, 0);
    p.sent(r.result, p.generation(), NOW);
    EXPECT_EQ(p.state(), r.state);
    EXPECT_EQ(p.may_send(SendKind::answer, 1, 0, NOW).reason, r.reason);
    p.user_wrote(std::nullopt, NOW);
    EXPECT_EQ(p.state(), LinkState::open);
  }
}

// The pause doubles from 5 s up to 80 s, and the next step, 160 s, is cut to 120 s. An accepted
// send starts the series again.
TEST(LinkPolicy, TransportRetriesBackOffFromFiveSecondsToTwoMinutes) {
  LinkPolicy p = policy_in(LinkState::open, 0);
  std::vector<double> pauses;
  for (int i = 0; i < 7; ++i) {
    p.sent(SendResult::transport, p.generation(), NOW);
    pauses.push_back(p.retry_at() - NOW);
  }
  EXPECT_EQ(pauses, (std::vector<double>{5, 10, 20, 40, 80, 120, 120}));
  // The last failure set a pause of 120 s, so the send is held at 119 s and allowed exactly when
  // the pause ends.
  EXPECT_EQ(p.may_send(SendKind::answer, 1, 0, NOW + 119).action, Action::hold);
  EXPECT_EQ(p.may_send(SendKind::answer, 1, 0, NOW + 120).action, Action::send);
  p.sent(SendResult::accepted, p.generation(), NOW + 120);
  EXPECT_EQ(p.state(), LinkState::open);
  p.sent(SendResult::transport, p.generation(), NOW + 121);
  EXPECT_EQ(p.retry_at(), NOW + 121 + RETRY_FIRST_S);
}

TEST(LinkPolicy, EveryTransitionGoesThroughOneTracedChange) {
  std::vector<std::string> seen;
  // The third argument is left unnamed because only the order of states matters here.
  LinkPolicy p([&](LinkState from, LinkState to, const char*) {
    seen.push_back(std::string(state_name(from)) + ">" + state_name(to));
  });
  p.user_wrote(std::nullopt, NOW);
  p.sent(SendResult::refused, p.generation(), NOW);
  p.user_wrote(std::nullopt, NOW);
  p.session_expired();
  // Linking again leads back to linking, not to open. The user has to write once more before the
  // link opens.
  p.relinked();
  p.user_wrote(std::nullopt, NOW);
  p.stop();
  EXPECT_EQ(seen, (std::vector<std::string>{"linking>open", "open>waiting_user", "waiting_user>open", "open>expired",
                                            "expired>linking", "linking>open", "open>stopped"}));
}

// A missing message_type counts as the user's, but a sender id that is missing or not a string
// does not match a known user. A value that is no object is turned down without an exception.
TEST(LinkPolicy, OnlyTheLinkedUsersOwnMessagesCount) {
  struct Row {
    Json message;
    std::string user;
    bool counts;
  };
  const Row rows[] = {
      {Json{{"from_user_id", "u"}, {"message_type", 1}}, "u", true},
      {Json{{"from_user_id", "u"}}, "u", true},
      {Json{{"from_user_id", "v"}}, "u", false},
      {Json{{"from_user_id", "u"}, {"message_type", 2}}, "u", false},
      {Json{{"message_type", 1}}, "u", false},
      {Json{{"from_user_id", 5}}, "u", false},
      {Json{{"from_user_id", "v"}}, "", true},  // no id from the login: any sender
      {Json(5), "u", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message.dump());
    EXPECT_EQ(LinkPolicy::is_users_message(r.message, r.user), r.counts);
  }
}

TEST(ReadUpdates, ReadsResultCodesCursorsAndTheUsersMessagesWithCare) {
  // The quoted message has a text of its own, which must end up in quoted_text and not among the
  // texts the user wrote.
  const Json quoted{{"type", 1},
                    {"text_item", {{"text", "问 这一步为什么"}}},
                    {"ref_msg",
                     {{"title", "答案"}, {"message_item", {{"type", 1}, {"text_item", {{"text", "(1/2)\n答案"}}}}}}}};
  const Json reply{
      {"ret", 0},
      {"get_updates_buf", "c2"},
      {"msgs",
       Json::array({Json{{"from_user_id", "u"},
                         {"message_id", 77},
                         {"create_time_ms", 1700000000123},
                         {"context_token", "t1"},
                         {"item_list", Json::array({quoted, Json{{"type", 3}, {"voice_item", {{"text", "语音"}}}}})}},
                    Json{{"from_user_id", "u"}, {"context_token", "t2"}, {"item_list", "x"}},
                    Json{{"from_user_id", "v"}, {"context_token", "t3"}}})}};
  const Updates u = read_updates(reply, "u");
  EXPECT_EQ(u.result, Updates::Result::ok);
  EXPECT_EQ(u.cursor, "c2");
  ASSERT_EQ(u.messages.size(), 2u);
  EXPECT_EQ(u.newest_token, "t2");
  // The token and the time both come from the user's last message, the second one. It has no
  // create_time_ms, so the time is empty and the first message's is not used in its place.
  EXPECT_FALSE(u.newest_at);
  const UserMessage& m = u.messages[0];
  EXPECT_EQ(m.id, "77");
  // Milliseconds become seconds: 1700000000123 gives 1700000000.123.
  EXPECT_DOUBLE_EQ(m.sent_at.value_or(0), 1700000000.123);
  EXPECT_EQ(m.item_types, (std::vector<int>{1, 3}));
  EXPECT_EQ(m.texts, (std::vector<std::string>{"问 这一步为什么"}));
  EXPECT_EQ(m.voice_text, "语音");
  EXPECT_EQ(m.quoted_text, "(1/2)\n答案");
  EXPECT_EQ(m.quoted_title, "答案");
  // An item_list that is not an array leaves the message in place with no items, so its context
  // token still counts.
  EXPECT_TRUE(u.messages[1].item_types.empty());

  struct Row {
    Json reply;
    Updates::Result result;
  };
  // ret decides when it is present: with ret 0 an errcode of -14 is ignored, and without ret the
  // errcode is read. A string "0" does not pass for the number. A null msgs reads as no messages,
  // but any other type that is not an array, such as "x", is malformed.
  const Row rows[] = {
      {Json{{"ret", -14}}, Updates::Result::expired},
      {Json{{"errcode", -14}, {"errmsg", "session timeout"}}, Updates::Result::expired},
      {Json{{"ret", 0}, {"errcode", -14}}, Updates::Result::ok},
      {Json{{"ret", -1}}, Updates::Result::failed},
      {Json{{"ret", "0"}}, Updates::Result::failed},
      {Json{{"msgs", "x"}}, Updates::Result::malformed},
      {Json{{"msgs", nullptr}}, Updates::Result::ok},
      {Json::array(), Updates::Result::failed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply.dump());
    EXPECT_EQ(read_updates(r.reply, "u").result, r.result);
  }
}

}  // namespace
}  // namespace kestova

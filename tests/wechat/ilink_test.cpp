#include "wechat/ilink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/fakes/fake_ilink.h"
#include "tests/platform/small_stack.h"

namespace kestova {
namespace {

using fakes::FakeIlink;
using fakes::FakeReply;
using Json = nlohmann::ordered_json;

// The header lines of the transport's own set, in arrival order.
std::vector<std::pair<std::string, std::string>> own_headers(const fakes::FakeRequest& request) {
  static const std::set<std::string> names{"Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Content-Length",
                                           "Authorization"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request.headers) {
    if (names.count(h.first)) out.push_back(h);
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

TEST(IlinkUrl, JoinsBaseAndEndpointWithExactlyOneSlash) {
  FakeIlink ilink({{"prefix/ilink/bot/x", {FakeReply::json(Json::object())}}});
  const std::string base = ilink.base_url();
  struct Case {
    std::string base, endpoint, target;
  };
  const Case cases[] = {
      {base, "ilink/bot/getupdates", "/ilink/bot/getupdates"},
      {base + "/", "ilink/bot/getupdates", "/ilink/bot/getupdates"},
      {base + "///", "ilink/bot/getupdates", "/ilink/bot/getupdates"},
      {base, "ilink/bot/get_bot_qrcode?bot_type=3", "/ilink/bot/get_bot_qrcode?bot_type=3"},
      {base + "/prefix//", "ilink/bot/x?a=%2F&b=1", "/prefix/ilink/bot/x?a=%2F&b=1"},
  };
  for (const auto& c : cases) {
    _post(c.endpoint, nullptr, std::nullopt, CALL_TIMEOUT, c.base);
    _get(c.endpoint, std::nullopt, STATUS_TIMEOUT, c.base);
  }
  const auto requests = ilink.requests();
  ASSERT_EQ(requests.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(requests[2 * i].target, cases[i].target) << cases[i].base;
    EXPECT_EQ(requests[2 * i].method, "POST");
    EXPECT_EQ(requests[2 * i + 1].target, cases[i].target) << cases[i].base;
    EXPECT_EQ(requests[2 * i + 1].method, "GET");
  }
}

TEST(IlinkPost, SendsAsciiJsonWithItsByteCount) {
  FakeIlink ilink({{"ilink/bot/sendmessage", {FakeReply::json({{"ret", 0}})}}});
  struct Case {
    Json payload;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, "{}"},
      {Json::object(), "{}"},
      {Json{{"text", "你好"}}, R"({"text": "\u4f60\u597d"})"},
      {Json{{"text", "😀"}}, R"({"text": "\ud83d\ude00"})"},
      {Json{{"a", Json::array({1, "/"})}, {"b", Json::object()}}, R"({"a": [1, "/"], "b": {}})"},
  };
  for (const auto& c : cases) _post("ilink/bot/sendmessage", c.payload, std::nullopt, CALL_TIMEOUT, ilink.base_url());
  const auto requests = ilink.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].header("Content-Length"), std::to_string(cases[i].body.size()));
  }
}

TEST(IlinkTyping, GetconfigAndSendtypingPostTheirMembersInOrderWithTheToken) {
  FakeIlink ilink({{"ilink/bot/getconfig", {FakeReply::json({{"ret", 0}, {"typing_ticket", "tk"}})}},
                   {"ilink/bot/sendtyping", {FakeReply::json({{"ret", 0}})}}});
  EXPECT_EQ(getconfig("u@im.wechat", "ctx", std::string("bot-token"), ilink.base_url())["typing_ticket"], "tk");
  sendtyping("u@im.wechat", "tk", TypingStatus::typing, std::string("bot-token"), ilink.base_url());
  sendtyping("u@im.wechat", "tk", TypingStatus::cancel, std::string("bot-token"), ilink.base_url());
  const auto requests = ilink.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/ilink/bot/getconfig");
  EXPECT_EQ(requests[0].body,
            R"({"ilink_user_id": "u@im.wechat", "context_token": "ctx", "base_info": {"channel_version": "1.0.0"}})");
  EXPECT_EQ(requests[1].target, "/ilink/bot/sendtyping");
  EXPECT_EQ(requests[1].body, R"({"ilink_user_id": "u@im.wechat", "typing_ticket": "tk", "status": 1, )"
                              R"("base_info": {"channel_version": "1.0.0"}})");
  EXPECT_EQ(requests[2].json()["status"], 2);
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer bot-token");
}

TEST(IlinkHeaders, CarryTheFixedSetInOrderAndTheTokenOnlyWhenGiven) {
  FakeIlink ilink;
  struct Case {
    bool post;
    std::optional<std::string> token;
    std::vector<std::string> names;
    std::optional<std::string> authorization;
  };
  const std::vector<std::string> get_names{"Content-Type", "AuthorizationType", "X-WECHAT-UIN"};
  const std::vector<std::string> post_names{"Content-Type", "AuthorizationType", "X-WECHAT-UIN", "Content-Length"};
  auto with_auth = [](std::vector<std::string> names) {
    names.push_back("Authorization");
    return names;
  };
  const Case cases[] = {
      {false, std::nullopt, get_names, std::nullopt},
      {true, std::nullopt, post_names, std::nullopt},
      {true, "", post_names, std::nullopt},
      {false, "", get_names, std::nullopt},
      {true, "tok@im.bot:06", with_auth(post_names), "Bearer tok@im.bot:06"},
      {false, "tok", with_auth(get_names), "Bearer tok"},
      {true, " \ttok en \n", with_auth(post_names), "Bearer tok en"},
      {true, "   ", with_auth(post_names), "Bearer "},
  };
  for (const auto& c : cases) {
    if (c.post) {
      _post("ilink/bot/sendmessage", nullptr, c.token, CALL_TIMEOUT, ilink.base_url());
    } else {
      _get("ilink/bot/get_qrcode_status?qrcode=x", c.token, STATUS_TIMEOUT, ilink.base_url());
    }
  }
  const auto requests = ilink.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto own = own_headers(requests[i]);
    EXPECT_EQ(names_of(own), cases[i].names);
    for (const auto& name : cases[i].names) EXPECT_EQ(requests[i].header_count(name), 1u) << name;
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].header("AuthorizationType"), "ilink_bot_token");
    EXPECT_EQ(requests[i].header("Authorization"), cases[i].authorization);
  }
}

TEST(IlinkHeaders, UinIsTheBase64OfDecimalDigitsAndDiffersBetweenCalls) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto headers = _headers();
    ASSERT_EQ(headers[2].first, "X-WECHAT-UIN");
    const std::string digits = base64_decode(headers[2].second);
    ASSERT_FALSE(digits.empty());
    ASSERT_LE(digits.size(), 10u);
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    ASSERT_TRUE(digits == "0" || digits[0] != '0') << digits;
    ASSERT_LE(std::stoull(digits), 4294967295ull);
    seen.insert(headers[2].second);
  }
  EXPECT_GT(seen.size(), 45u);
}

TEST(IlinkHeaders, ContentLengthCountsUtf8Bytes) {
  const auto headers = _headers("t", std::string("中文😀"));
  ASSERT_EQ(headers[3].first, "Content-Length");
  EXPECT_EQ(headers[3].second, "10");
}

TEST(IlinkErrors, StatusAndBodyFailuresRaiseTheirMessages) {
  // 150 + 100 characters: the message keeps the first 200, counted in characters.
  std::string long_reply = std::string(150, 'x'), first_200 = std::string(150, 'x');
  for (int i = 0; i < 100; ++i) long_reply += "错";
  for (int i = 0; i < 50; ++i) first_200 += "错";
  // The token right across the cut: masked first, so that no part of it is left.
  const std::string token_at_cut = std::string(195, 'x') + "tok-secret-77" + std::string(50, 'y');
  // A string that the reader gives up on after 250 characters: it quotes all of them.
  const std::string broken_string = "{\"" + long_reply + "\x01\"}";
  const std::string reader_head =
      "[json.exception.parse_error.101] parse error at line 1, column 453: syntax error while parsing object key "
      "- invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"";
  struct Case {
    bool post;
    FakeReply reply;
    std::string message;  // empty: a JSON decoding error
  };
  const Case cases[] = {
      {true, FakeReply::text("created", 201), "微信接口 ilink/bot/sendmessage?x=1 HTTP 201: created"},
      {true, FakeReply::text("", 204), "微信接口 ilink/bot/sendmessage?x=1 HTTP 204: "},
      {true, FakeReply::text(long_reply, 500), "微信接口 ilink/bot/sendmessage?x=1 HTTP 500: " + first_200},
      {true, FakeReply::text(token_at_cut, 500),
       "微信接口 ilink/bot/sendmessage?x=1 HTTP 500: " + std::string(195, 'x') + "***" + std::string(2, 'y')},
      {true, FakeReply::text(broken_string, 200), reader_head + first_200.substr(0, first_200.size() - 3)},
      {false, FakeReply::text(broken_string, 200), reader_head + first_200.substr(0, first_200.size() - 3)},
      {false, FakeReply::text("not here", 404), "微信接口 HTTP 404"},
      {false, FakeReply::json({{"ret", -1}}, 500), "微信接口 HTTP 500"},
      {true, FakeReply::text("", 200), ""},
      {true, FakeReply::text("<html><body>502</body></html>", 200, "text/html"), ""},
      {false, FakeReply::text("", 200), ""},
      {false, FakeReply::text("<!DOCTYPE html><html></html>", 200, "text/html"), ""},
  };
  for (const auto& c : cases) {
    FakeIlink ilink({{"ilink/bot/sendmessage", {c.reply}}});
    SCOPED_TRACE(c.message);
    try {
      if (c.post) {
        _post("ilink/bot/sendmessage?x=1", Json{{"a", 1}}, "tok-secret-77", CALL_TIMEOUT, ilink.base_url());
      } else {
        _get("ilink/bot/sendmessage?x=1", "tok-secret-77", STATUS_TIMEOUT, ilink.base_url());
      }
      ADD_FAILURE() << "no error";
    } catch (const IlinkError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_EQ(c.message, "");
    }
  }
}

TEST(IlinkErrors, ABrokenConnectionRaisesTheClientsError) {
  FakeIlink ilink({{"ilink/bot/sendmessage", {FakeReply::dropped()}}});
  EXPECT_THROW(_post("ilink/bot/sendmessage", nullptr, "t", CALL_TIMEOUT, ilink.base_url()), platform::HttpError);
  EXPECT_THROW(_get("ilink/bot/sendmessage", "t", STATUS_TIMEOUT, ilink.base_url()), platform::HttpError);
}

TEST(IlinkPost, ReturnsWhateverJsonValueTheServiceSends) {
  const Json values[] = {
      Json{{"b", 1}, {"a", 2}}, Json::array({1, "x"}), Json("text"), Json(-5), Json(true), Json(nullptr)};
  for (const auto& value : values) {
    FakeIlink ilink({{"ilink/bot/x", {FakeReply::json(value)}}});
    EXPECT_EQ(_post("ilink/bot/x", nullptr, std::nullopt, CALL_TIMEOUT, ilink.base_url()), value);
    EXPECT_EQ(_get("ilink/bot/x", std::nullopt, STATUS_TIMEOUT, ilink.base_url()), value);
  }
}

TEST(IlinkReply, NestedPastTheBoundIsAReaderErrorOfItsCall) {
  const auto deep = [](std::size_t levels) {
    return R"({"ret": -1, "x": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const struct {
    const char* name;
    std::string body;
    std::string error;  // empty: the reply comes back
  } cases[] = {
      {"256 levels", deep(255), ""},
      {"257 levels", deep(256),
       "[json.exception.parse_error.101] parse error at byte 273: nesting deeper than 256 levels"},
      {"5000 levels", deep(4999),
       "[json.exception.parse_error.101] parse error at byte 273: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IlinkTransport transport;
    transport.post = [&](const std::string&, const platform::HttpHeaders&, const std::string&,
                         std::chrono::milliseconds) {
      return platform::HttpResponse{200, c.body};
    };
    transport.get = [&](const std::string&, const platform::HttpHeaders&, std::chrono::milliseconds) {
      return platform::HttpResponse{200, c.body};
    };
    std::string post_error = "<no error>", get_error = "<no error>";
    testkit::on_small_stack([&] {
      const auto run = [](std::string& error, auto call) {
        try {
          const Json reply = call();
          error = reply.is_object() ? "" : "not an object";
        } catch (const nlohmann::json::parse_error& e) {
          error = e.what();
        }
      };
      const std::string base = "https://x.invalid";
      run(post_error, [&] { return _post("ilink/bot/getupdates", nullptr, "tok-9", CALL_TIMEOUT, base, transport); });
      run(get_error,
          [&] { return _get("ilink/bot/get_qrcode_status", std::nullopt, STATUS_TIMEOUT, base, transport); });
    });
    EXPECT_EQ(post_error, c.error);
    EXPECT_EQ(get_error, c.error);
  }
}

}  // namespace
}  // namespace kestova

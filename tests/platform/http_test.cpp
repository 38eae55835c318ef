// The HTTP client against servers on loopback: the raw fake sees every header as it came.
#include "platform/http.h"
#include "platform/http_warm.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/fakes/loopback_server.h"

namespace kestova::platform {
namespace {

using fakes::LoopbackServer;
using fakes::Reply;
using fakes::Request;
using namespace std::chrono_literals;

// The loopback fakes are reached directly, whatever proxy the machine running the tests names.
const bool initialised = (http_global_init(), ::setenv("no_proxy", "127.0.0.1", 1), true);

// The headers of a request without the two libcurl always adds (Host, Accept).
HttpHeaders caller_headers(const Request& r) {
  HttpHeaders out;
  for (const auto& h : r.headers) {
    if (h.first != "Host" && h.first != "Accept") out.push_back(h);
  }
  return out;
}

struct HeaderCase {
  const char* name;
  bool post;
  HttpHeaders given;
  HttpHeaders sent;  // as the server must see them, besides Host and Accept
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class HttpHeadersSent : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HttpHeadersSent, AreExactlyTheCallersInOrderWithOnlyTheFramingAdded) {
  const HeaderCase& c = GetParam();
  LoopbackServer server;
  const std::string body(2 << 20, 'b');  // over libcurl's threshold for "Expect: 100-continue"
  const HttpResponse r = c.post ? http_post(server.url() + "/p?q=1", c.given, body, 5s)
                                : http_get(server.url() + "/p?q=1", c.given, 5s);
  EXPECT_EQ(r.status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& seen = requests[0];
  EXPECT_EQ(seen.method, c.post ? "POST" : "GET");
  EXPECT_EQ(seen.target, "/p?q=1");
  EXPECT_NE(seen.head.find(" HTTP/1.1\r\n"), std::string::npos) << seen.head;
  EXPECT_EQ(caller_headers(seen), c.sent) << seen.head;
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("User-Agent"), 0u);
  EXPECT_EQ(seen.body, c.post ? body : "");
}

const std::string BODY_SIZE = std::to_string(2 << 20);

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpHeadersSent,
    ::testing::Values(HeaderCase{"PostWithFullHeaderSet",
                                 true,
                                 {{"Content-Type", "application/json"},
                                  {"AuthorizationType", "ilink_bot_token"},
                                  {"Content-Length", BODY_SIZE},
                                  {"X-WECHAT-UIN", "MTIzNA=="},
                                  {"Authorization", "Bearer t"}},
                                 {{"Content-Type", "application/json"},
                                  {"AuthorizationType", "ilink_bot_token"},
                                  {"Content-Length", BODY_SIZE},
                                  {"X-WECHAT-UIN", "MTIzNA=="},
                                  {"Authorization", "Bearer t"}}},
                      HeaderCase{"PostWithoutTypeOrLength",
                                 true,
                                 {{"Authorization", "Bearer "}, {"X-Empty", ""}},
                                 {{"Authorization", "Bearer "}, {"X-Empty", ""}, {"Content-Length", BODY_SIZE}}},
                      HeaderCase{"GetNeverCarriesBodyHeaders",
                                 false,
                                 {{"AuthorizationType", "ilink_bot_token"}, {"X-WECHAT-UIN", "MTIzNA=="}},
                                 {{"AuthorizationType", "ilink_bot_token"}, {"X-WECHAT-UIN", "MTIzNA=="}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, GivesBackEveryStatusAndTheBodyBytesUnchanged) {
  LoopbackServer server;
  const std::string bytes("\0\xff\xfe{\"a\":\"\xe4\xb8\xad\"}\r\n", 15);
  for (const int status : {200, 201, 204, 301, 404, 500}) {
    Reply reply;
    reply.status = status;
    reply.body = status == 204 ? "" : bytes;
    server.reply(reply);
    const HttpResponse r = http_get(server.url(), {}, 5s);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, reply.body) << status;
  }
}

TEST(HttpClient, GivesBackTheRetryAfterHeaderAsItCameOrNothing) {
  LoopbackServer server;
  for (const std::string value : {"20", "Wed, 21 Oct 2026 07:28:00 GMT", ""}) {
    Reply reply;
    reply.status = 429;
    if (!value.empty()) reply.headers.emplace_back("Retry-After", value);
    server.reply(reply);
    EXPECT_EQ(http_post(server.url(), {}, "{}", 5s).retry_after, value);
  }
}

TEST(HttpClient, ServesManyThreadsAtOnceEachWithItsOwnReply) {
  LoopbackServer server([](const Request& r, std::size_t) {
    Reply reply;
    reply.body = r.body;
    reply.delay = 0.05;
    return reply;
  });
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&server, i] {
      return http_post(server.url(), {}, "call " + std::to_string(i), 5s).body;
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(calls[i].get(), "call " + std::to_string(i));
}

TEST(HttpClient, TimesTheUploadOfABodyWithoutTheServersThinking) {
  LoopbackServer server([](const Request&, std::size_t) {
    Reply reply;
    reply.delay = 0.3;  // the model thinking: no part of the upload
    return reply;
  });
  const std::string body(2 << 20, 'b');
  const HttpResponse posted = http_post(server.url(), {}, body, 5s);
  // On loopback the 2 MiB leave in milliseconds; over the whole call they would be under 7 MB/s.
  EXPECT_GT(posted.upload_bytes_per_s, body.size() / 0.25);
  EXPECT_EQ(http_get(server.url(), {}, 5s).upload_bytes_per_s, 0.0) << "no body, nothing timed";
}

TEST(HttpClient, CallsToOneServerShareOneConnection) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(http_post(server.url() + "/a", {}, "x", 5s).status, 200);
    EXPECT_EQ(http_get(server.url() + "/b", {}, 5s).status, 200);
  }
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, ReplacesAConnectionTheServerClosedWithoutFailingTheCall) {
  const struct {
    const char* name;
    Reply::After after;
  } cases[] = {
      {"closed right after the reply", Reply::After::drop},
      {"closed as the next request came in", Reply::After::stale},
      {"closed as announced", Reply::After::close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    Reply reply;
    reply.body = "ok";
    reply.after = c.after;
    server.reply(reply);
    for (int i = 0; i < 3; ++i) {
      const HttpResponse r = http_post(server.url(), {}, "call " + std::to_string(i), 5s);
      EXPECT_EQ(r.body, "ok");
    }
    EXPECT_EQ(server.connections(), 3u);
  }
}

TEST(HttpClient, ACallTakesTheConnectionOpenedAheadOfIt) {
  LoopbackServer server;
  http_warm(server.url() + "/v1/chat/completions", 5s);
  EXPECT_EQ(server.heads(), 1u);
  EXPECT_EQ(http_post(server.url() + "/v1/chat/completions", {}, "{}", 5s).status, 200);
  EXPECT_EQ(server.connections(), 1u);
  // Moments after a call its connection counts as open: no second warm-up.
  http_warm(server.url() + "/v1/chat/completions", 5s);
  EXPECT_EQ(server.heads(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, ACallMadeWhileItsConnectionIsOpeningWaitsForIt) {
  LoopbackServer server;
  server.delay_heads(0.3);
  std::thread warm([&] { http_warm(server.url() + "/warm", 5s); });
  for (int i = 0; i < 100 && server.heads() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.heads(), 1u);
  EXPECT_EQ(http_get(server.url() + "/call", {}, 5s).status, 200);
  warm.join();
  EXPECT_EQ(server.connections(), 1u);
}

TEST(WarmGate, LetsACallWaitOnlyForAWarmUpThatHasItsConnection) {
  WarmGate gate;
  const std::string key = "https://model.test:443";
  EXPECT_EQ(gate.wait(key, 5s), 0ms);  // nothing under way
  ASSERT_TRUE(gate.begin(key));
  EXPECT_FALSE(gate.begin(key));       // one warm-up at a time
  EXPECT_EQ(gate.wait(key, 5s), 0ms);  // still connecting: the call opens its own
  gate.connected(key);
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    gate.end(key);
  });
  EXPECT_GE(gate.wait(key, 5s), 90ms);  // connected: the call waits for the HEAD's reply
  ender.join();
  EXPECT_EQ(gate.wait("https://other.test:443", 5s), 0ms);
  gate.used(key);
  EXPECT_FALSE(gate.begin(key));  // used moments ago: taken as still open
}

TEST(ConnectionKey, NamesTheServerAConnectionGoesTo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://API.example.com/v1/chat/completions", "https://api.example.com:443"},
      {"http://127.0.0.1:8080/x?y=1", "http://127.0.0.1:8080"},
      {"http://user:pw@host/p", "http://host:80"},
      {"https://[::1]/p", "https://[::1]:443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://host.example#frag", "https://host.example:443"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(connection_key(url), key) << url;
}

TEST(HttpClient, AWarmUpThatCannotConnectLeavesTheReportToTheCall) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    LoopbackServer gone;
    url = gone.url();
  }
  http_warm(url, 2s);
  EXPECT_THROW(http_get(url, {}, 2s), HttpError);
}

TEST(HttpClient, RejectsAHeaderValueThatWouldAddALineOfItsOwn) {
  LoopbackServer server;
  EXPECT_THROW(http_get(server.url(), {{"Authorization", "Bearer x\r\nX-Evil: 1"}}, 5s), HttpError);
  EXPECT_THROW(http_get(server.url(), {{"Bad Name", "x"}}, 5s), HttpError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TakesTheProxyFromTheEnvironmentAndSkipsHostsInNoProxy) {
  LoopbackServer proxy;
  LoopbackServer direct;
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  EXPECT_EQ(http_get("http://model.invalid/v1/models", {}, 5s).status, 200);
  EXPECT_EQ(http_get(direct.url() + "/x", {}, 5s).status, 200);
  ::unsetenv("http_proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://model.invalid/v1/models");
  EXPECT_EQ(direct.requests().size(), 1u);
}

// Returns the message of the HttpError that call throws, or a note that it did not.
template <typename F>
std::string http_error_of(F call) {
  try {
    call();
  } catch (const HttpError& e) {
    return e.what();
  }
  return "<no HttpError>";
}

TEST(HttpClient, EndsAtTheTimeOutWhenTheServerNeverAnswers) {
  LoopbackServer server;
  Reply never;
  never.delay = -1;
  server.reply(never);
  const auto start = std::chrono::steady_clock::now();
  const std::string error = http_error_of([&] { http_post(server.url(), {}, "{}", 300ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  // It waits for the time-out, not for a shorter one of its own; libcurl may end a fraction of a
  // millisecond early, so the bound leaves its clock some slack.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, ReportsARefusedConnectionInCurlsOwnWords) {
  // A bound socket that does not listen: its port refuses, and no one else can take it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  const std::string error = http_error_of([&] { http_get(url, {}, 5s); });
  ::close(fd);
  EXPECT_NE(error.find("Couldn't connect to server"), std::string::npos) << error;
}

TEST(HttpClient, RefusesEverySchemeButHttpAndHttps) {
  // A local file that a base URL of file:// would otherwise read into a failure line.
  const std::filesystem::path secret = std::filesystem::temp_directory_path() / "kestova_http_scheme_test.txt";
  { std::ofstream(secret) << "local secret"; }
  const std::string urls[] = {"file://" + secret.string(), "FILE://" + secret.string(), "ftp://127.0.0.1:1/x",
                              "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/x"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    std::string got = "<no error>";
    try {
      got = "status " + std::to_string(http_get(url, {}, 2s).status) + ": " + http_post(url, {}, "{}", 2s).body;
    } catch (const HttpError& e) {
      got = e.what();
    }
    EXPECT_NE(got.find("not supported"), std::string::npos) << got;
    EXPECT_EQ(got.find("local secret"), std::string::npos) << got;
  }
  std::filesystem::remove(secret);
}

TEST(HttpClient, ReportsAConnectionBrokenInTheMiddleOfTheBody) {
  LoopbackServer server;
  Reply cut;
  cut.body = "{\"choices\":";
  cut.content_length = 1000;
  server.reply(cut);
  const std::string error = http_error_of([&] { http_get(server.url(), {}, 5s); });
  EXPECT_NE(error.find("transfer closed"), std::string::npos) << error;
}

struct CapCase {
  const char* name;
  std::size_t size;
  bool close_delimited;
  bool fits;
  friend void PrintTo(const CapCase& c, std::ostream* os) { *os << c.name; }
};

class HttpBodyCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(HttpBodyCap, EndsTheCallOnceTheBodyOutgrowsTheCap) {
  const CapCase& c = GetParam();
  LoopbackServer server;
  Reply big;
  big.filler = c.size;
  big.close_delimited = c.close_delimited;
  server.reply(big);
  if (c.fits) {
    EXPECT_EQ(http_get(server.url(), {}, 20s).body.size(), c.size);
  } else {
    EXPECT_EQ(http_error_of([&] { http_get(server.url(), {}, 20s); }), "reply body larger than 64 MiB");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpBodyCap,
                         ::testing::Values(CapCase{"AnnouncedOverCap", HTTP_MAX_BODY + 1, false, false},
                                           CapCase{"StreamedOverCap", HTTP_MAX_BODY + 1, true, false},
                                           CapCase{"StreamedExactlyAtCap", HTTP_MAX_BODY, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An HTTPS server on loopback whose certificate nobody vouches for.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    char dir_template[] = "/tmp/kestova-tls-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      res.set_content("secret", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~SelfSignedServer() {
    server_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int served() const { return served_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> served_{0};
};

TEST(HttpClient, RefusesASelfSignedCertificateWithCurlsOwnMessage) {
  SelfSignedServer server;
  const std::string error = http_error_of([&] { http_get(server.url(), {}, 5s); });
  EXPECT_NE(error.find("SSL certificate problem: self-signed certificate"), std::string::npos) << error;
  EXPECT_EQ(server.served(), 0);
}

}  // namespace
}  // namespace kestova::platform

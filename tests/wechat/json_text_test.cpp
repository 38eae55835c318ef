#include "wechat/json_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kestova {
namespace {

using Json = nlohmann::ordered_json;

// Every control character, DEL, and characters on both sides of each UTF-8 and UTF-16 boundary.
std::string awkward_text() {
  std::string text;
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  text += "\x7f \"quoted\" back\\slash /slash/ ~";
  text += "\u0080\u00e9\u07ff\u0800\u4e2d\u6587\ud7ff\ue000\uffff\U00010000\U0001F600\U0010FFFF\u2028\u2029";
  return text;
}

std::vector<Json> payload_table() {
  std::vector<Json> table;
  table.push_back(Json::object());
  table.push_back(Json::array());
  table.push_back(Json{{"local_token_list", Json::array()}});
  table.push_back(Json{{"", ""}, {"empty", Json::object()}, {"list", Json::array()}});
  table.push_back(Json{{"text", awkward_text()}});
  table.push_back(Json{{awkward_text(), "key with escapes"}});
  table.push_back(Json{{"msg",
                        {{"from_user_id", ""},
                         {"to_user_id", "o9cq80@im.wechat"},
                         {"client_id", "kestova:1750000000123"},
                         {"message_type", 2},
                         {"message_state", 2},
                         {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", "答案：B\n因为…😀"}}}}})},
                         {"context_token", "AARzJWAF+/=="}}},
                       {"base_info", {{"channel_version", "1.0.0"}}}});
  // Members in insertion order, not sorted.
  table.push_back(Json{{"z", 1}, {"a", 2}, {"m", Json{{"y", 0}, {"b", -1}}}});
  table.push_back(Json::array({0, -1, 1, 42, std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}));
  table.push_back(Json::array({true, false, nullptr, Json::array({Json::array({Json::array()})}),
                               Json{{"deep", Json{{"deeper", Json::array({Json::object()})}}}}}));
  table.push_back(Json::array(
      {0.5, -0.0, 0.0, 1e16, 1e15, 123456789.125, 1e-5, 0.0001, 3.14159, 1e300, 5e-324, 2.5e-7, -1.5e22, 1.0, 100.0}));
  table.push_back(Json("just a string 中文"));
  table.push_back(Json(nullptr));
  table.push_back(Json{{"long", std::string(5000, 'a') + "长" + std::string(10, '"')}});
  return table;
}

// Runs Python's json.dumps over the payloads, one per line, and returns its lines.
std::vector<std::string> python_dumps(const std::vector<Json>& payloads) {
  const auto dir = std::filesystem::path(testing::TempDir());
  const auto in = dir / ("json_in_" + std::to_string(getpid()) + ".txt");
  const auto out = dir / ("json_out_" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream file(in, std::ios::binary);
    for (const auto& p : payloads) file << p.dump() << '\n';
  }
  const std::string command =
      "/usr/bin/python3 -c 'import json,sys\n"
      "with open(sys.argv[1], encoding=\"utf-8\") as f, open(sys.argv[2], \"w\", encoding=\"ascii\") as o:\n"
      "    for line in f: o.write(json.dumps(json.loads(line)) + \"\\n\")' '" +
      in.string() + "' '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream file(out, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return lines;
}

TEST(JsonDumps, WritesExactlyWhatPythonJsonDumpsWrites) {
  const auto payloads = payload_table();
  const auto expected = python_dumps(payloads);
  ASSERT_EQ(expected.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(json_dumps(payloads[i]), expected[i]) << "payload " << i;
  }
}

TEST(JsonDumps, WritesInvalidUtf8AsTheReplacementCharacter) {
  EXPECT_EQ(json_dumps(Json(std::string("a\xff"
                                        "b\xe4\xb8"
                                        "c"))),
            "\"a\\ufffdb\\ufffd\\ufffdc\"");
}

}  // namespace
}  // namespace kestova

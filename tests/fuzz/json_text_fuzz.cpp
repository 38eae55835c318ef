// The JSON writer of the iLink bodies: what it writes is pure ASCII and parses back to the value
// it was given. Inputs that are JSON are taken as a value; any other input becomes one text, raw
// bytes included, which must come back as those bytes when they are valid UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/json_reply.h"
#include "tests/fuzz/fuzz_check.h"
#include "wechat/json_text.h"

namespace {

using Json = nlohmann::ordered_json;
using kestova::fuzz::check;

// True when every number of the value is finite: JSON has no form for the others.
bool finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (!finite(element)) return false;
    }
  }
  return true;
}

// Writes value, checks the form of the text and returns it parsed again.
Json round_trip(const Json& value) {
  const std::string text = kestova::json_dumps(value);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    check(b >= 0x20 && b <= 0x7E, "the written text is not printable ASCII", text);
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    kestova::fuzz::fail("the written text does not parse", text + "\n" + e.what());
  }
}

}  // namespace

namespace {

// Checks one input.
int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Json value;
  bool is_json = true;
  try {
    value = kestova::parse_json_reply<Json>(input);
  } catch (const nlohmann::json::exception&) {  // not JSON, a number beyond the reader's range, or too deep
    is_json = false;
  }
  if (is_json) {
    if (!finite(value)) return 0;
    check(round_trip(value) == value, "the value changed on its way through the text", input);
    return 0;
  }
  // NOTE: invalid UTF-8 is written as U+FFFD; the text that comes back is then valid UTF-8.
  const Json back = round_trip(Json(input));
  check(back.is_string(), "a text came back as another kind of value");
  const std::string& text = back.get_ref<const std::string&>();
  check(kestova::fuzz::valid_utf8(text), "the text came back as invalid UTF-8", text);
  if (kestova::fuzz::valid_utf8(input)) check(text == input, "a valid text came back changed", input);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestova::fuzz::on_task_stack([&] { check_input(data, size); });
  return 0;
}

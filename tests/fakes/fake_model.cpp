#include "tests/fakes/fake_model.h"

namespace kestova::fakes {

using nlohmann::json;

Reply model_answer(const json& content) {
  const json body = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"choices",
       json::array(
           {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
  };
  return model_reply(200, body.dump());
}

Reply model_reply(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply reply_from_json(const json& entry) {
  Reply r = entry.contains("content") ? model_answer(entry["content"]) : model_reply(200, entry.value("body", ""));
  r.status = entry.value("status", r.status);
  r.content_type = entry.value("content_type", r.content_type);
  r.delay = entry.value("delay", 0.0);
  r.filler = entry.value("filler", std::size_t{0});
  r.close_delimited = entry.value("close_delimited", false);
  if (entry.contains("reset_after")) r.reset_after = entry["reset_after"].get<std::size_t>();
  r.drip = entry.value("drip", 0.0);
  return r;
}

json request_json(const Request& request) {
  json headers = json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  return {{"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}};
}

}  // namespace kestova::fakes

#include "platform/net_error.h"

namespace kestova::platform {

namespace {

// Builds the message: the reason, then the client's text in brackets when there is one.
std::string network_message(NetFailure kind, const std::string& client_text) {
  std::string message = net_failure_text(kind);
  if (!client_text.empty()) message += "（" + client_text + "）";
  return message;
}

}  // namespace

std::string net_failure_text(NetFailure kind) {
  switch (kind) {
    case NetFailure::resolve:
      return "无法解析域名：请检查网络是否已连接、代理设置是否正确，以及地址中的域名是否拼写正确";
    case NetFailure::refused:
      return "连接被拒绝：这个地址和端口上没有服务在运行，请检查地址和端口是否拼写正确、服务是否已启动，以及代理设置";
    case NetFailure::timeout: return "连接超时：请检查网络是否通畅、代理设置是否正确，以及地址是否正确";
    case NetFailure::tls:
      return "加密连接（TLS）失败：请检查代理或安全软件是否拦截了 HTTPS，以及地址是否应以 http:// 开头";
    case NetFailure::certificate: return "服务器证书无法验证：请检查系统时间是否正确，以及代理或安全软件是否替换了证书";
    case NetFailure::proxy:
      return "无法通过代理连接：请检查代理设置（环境变量 HTTPS_PROXY、HTTP_PROXY 或系统代理）是否正确、代理是否在运行";
    case NetFailure::reset: return "连接被中断：请检查网络是否稳定、代理设置是否正确，然后再试一次";
    case NetFailure::bad_address: return "地址无效：请检查地址的拼写，应以 http:// 或 https:// 开头";
    case NetFailure::other: break;
  }
  return "网络请求失败：请检查网络连接和代理设置";
}

NetworkError::NetworkError(NetFailure kind, const std::string& client_text)
    : HttpError(network_message(kind, client_text)), ReplyQuote(net_failure_text(kind).size()), kind_(kind) {}

}  // namespace kestova::platform

// Errors whose message ends in a quote of a service's reply. The console shows the whole message;
// a report that leaves the machine keeps it only up to the quote, which may hold the user's
// answer, the model's reasoning or the user's WeChat identity.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

namespace kestova {

// Marks an error whose message quotes a reply from quote_at (a byte offset) to its end.
class ReplyQuote {
 public:
  explicit ReplyQuote(std::size_t quote_at) : quote_at_(quote_at) {}
  virtual ~ReplyQuote() = default;

  std::size_t quote_at() const { return quote_at_; }
  // The kind of error as a report names it: the error class under the mark.
  virtual const std::type_info& reported_type() const = 0;

 private:
  std::size_t quote_at_;
};

// An error of class Base whose message is head followed by a quoted reply.
template <class Base>
class Quoted final : public Base, public ReplyQuote {
 public:
  Quoted(const std::string& head, const std::string& quote) : Base(head + quote), ReplyQuote(head.size()) {}
  // Takes a message whose quote begins at quote_at.
  Quoted(std::string message, std::size_t quote_at) : Base(std::move(message)), ReplyQuote(quote_at) {}

  const std::type_info& reported_type() const override { return typeid(Base); }
};

// Returns a Base error with the message of original rewritten (a secret masked in it, say),
// keeping its quote mark when the text before the quote is unchanged. A rewritten text before the
// quote counts as quoted too; an original without a mark quotes nothing.
template <class Base>
Quoted<Base> requoted(const std::exception& original, std::string message) {
  const auto* mark = dynamic_cast<const ReplyQuote*>(&original);
  if (!mark) {
    const std::size_t end = message.size();
    return Quoted<Base>(std::move(message), end);
  }
  const std::string before = original.what();
  const std::size_t at = mark->quote_at();
  const bool same_head = at <= before.size() && message.compare(0, at, before, 0, at) == 0;
  return Quoted<Base>(std::move(message), same_head ? at : 0);
}

// Returns the error's message as a report carries it: up to the reply it quotes, if it quotes one.
inline std::string unquoted_message(const std::exception& error) {
  std::string message = error.what();
  if (const auto* mark = dynamic_cast<const ReplyQuote*>(&error); mark && mark->quote_at() < message.size()) {
    message.resize(mark->quote_at());
  }
  return message;
}

}  // namespace kestova

// What the link tells whoever shows it to the user: the login's steps, the codes to show, the
// renewals and the answers that wait. The link itself shows nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "wechat/link_policy.h"

namespace kestova {

// A step of the login or of the live link that the user may want to know of.
enum class LinkEvent {
  fetching_code,           // a login code is being fetched
  code_expired,            // the code shown expired; a new one is fetched
  code_unconfirmed,        // the code shown was not confirmed in time; a new one is fetched
  code_blocked,            // too many wrong pair codes: the service wants a new code scanned
  scanned,                 // the code was scanned; the phone asks to confirm
  confirmed,               // the login is confirmed
  awaiting_first_message,  // the link waits for the user's first message, which gives the right to send
  linked,                  // the user's message came: the link may send
  renewal_begins,          // the session expired; a new login begins
  renewal_stopped,         // the renewal cannot ask for another code: it ends for this run
  renewed,                 // an expired session was linked again
  fetch_recovered,         // the update fetch works again after failing
};

// A failure the link goes on after.
enum class LinkFailure {
  connected_message,  // the message that tells the user the link is made
  renewal,            // one attempt to link again; another code follows
  live_link,          // the live link's thread ended
  receiver,           // the live link's thread could not start
  fetch,              // the update fetch keeps failing
};

// Hears the link; every call comes on the thread of the login or of the live link, and returns
// soon except where it asks the user something.
class LinkObserver {
 public:
  virtual ~LinkObserver() = default;
  // Hears one step.
  virtual void event(LinkEvent) {}
  // Shows a login code: content is what its QR image encodes. Throws when it cannot be shown.
  virtual void show_code(const std::string& /*content*/, bool /*renewing*/) {}
  // Tells that nobody scanned the last codes and waits until the user asks for another one;
  // false when nobody can ask (no console input).
  virtual bool codes_stopped() { return false; }
  // Asks for the digits the phone shows to confirm the login; again after a wrong code. Returns
  // nothing when nobody can type them (no console input).
  virtual std::optional<std::string> pair_code(bool /*again*/) { return std::nullopt; }
  // Returns the message that tells the user the link is made; empty: none is sent.
  virtual std::string connected_message() { return {}; }
  // Hears a failure that the link goes on after; error is the failure's message.
  virtual void failed(LinkFailure, const std::string& /*error*/, Hold /*held*/ = Hold::none) {}
  // Hears that answers which had been waiting went out: how many, and how many still wait, why.
  virtual void answers_late(int /*delivered*/, std::size_t /*still_waiting*/, Hold /*reason*/) {}
};

}  // namespace kestova

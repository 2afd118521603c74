// The stand-in engine's demo wallet: a node that makes progress, a password lock, a
// balance that sends really spend, one-time hand-over tokens for turning on fingerprint
// unlock, and challenges that wait for the host's confirmation. No GLib, no HTTP: each
// call answers with the JSON object the endpoint sends. Times are monotonic milliseconds.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::standin {

// One endpoint's answer: HTTP status and JSON body.
struct Answer {
  unsigned status = 200;
  nlohmann::json body;
};
Answer success(nlohmann::json fields = nlohmann::json::object());
Answer failure(std::string_view error, unsigned status = 200);

// Hex text of `bytes` random bytes from the kernel's generator.
std::string randomHex(std::size_t bytes);

// Comparison whose time does not depend on where the texts differ (tokens, password).
bool sameSecret(std::string_view a, std::string_view b) noexcept;

// "12.5" for 1'250'000'000 base units (8 decimals, trailing zeros dropped).
std::string formatAmount(std::int64_t units);
// The reverse, for what a user types: digits with at most 8 decimals, more than zero.
std::optional<std::int64_t> parseAmount(std::string_view text);

using Millis = std::int64_t;

// What a confirmed send asks of the signer: the transaction text to identify.
struct SignRequest {
  std::size_t transaction = 0;
  std::string text;
};

class Wallet {
 public:
  static constexpr std::string_view kPassword = "tarsel-demo";
  static constexpr std::int64_t kStartBalance = 1'250'000'000;  // 12.5 TSL
  static constexpr Millis kTokenLifetime = 120'000;
  static constexpr Millis kChallengeLifetime = 300'000;

  // GET api/state: the fields the host reads plus what the page shows.
  nlohmann::json state() const;
  // One step of the node: find peers, catch up with the tip, then follow new blocks.
  void advanceNode();

  bool unlocked() const noexcept { return unlocked_; }
  Answer unlock(std::string_view password);
  // Locking also withdraws every hand-over token and every pending challenge.
  void lock();

  // Hand-over of the password for enrolment: the page asks for a token, the host takes
  // the password with it once.
  Answer beginEnrolment(Millis now);
  Answer takeEnrolment(std::string_view token, Millis now);
  Answer markEnrolled(std::string_view kind);
  Answer forgetEnrolment();

  // Challenges: made by the page (a bare reason, or a send), read and confirmed by the host.
  Answer newChallenge(std::string_view reason, Millis now);
  Answer send(std::string_view to, std::string_view amount, Millis now);
  Answer challenge(std::string_view nonce, Millis now) const;
  Answer challengeStatus(std::string_view nonce, Millis now) const;
  // A confirmed send spends the amount at once and fills `sign` with what the signer
  // must identify; `settle` then records the outcome.
  Answer confirm(std::string_view nonce, Millis now, std::optional<SignRequest>& sign);
  void settle(std::size_t transaction, const std::optional<std::string>& txid, std::string_view error);

  // What the host reported about fingerprint unlock.
  void recordStatus(const nlohmann::json& body, Millis now);
  void recordReport(const nlohmann::json& body, Millis now);
  nlohmann::json biometric() const;

 private:
  struct Transaction {
    std::string to;
    std::int64_t amount = 0;
    std::string state;  // "signing", "sent" or "failed"
    std::string txid;
    std::string error;
  };
  struct Challenge {
    std::string reason;
    Millis expires = 0;
    std::string state;  // "pending", "confirmed", "cancelled"
    std::optional<std::size_t> transaction;
    std::optional<std::pair<std::string, std::int64_t>> send;  // to, amount
  };

  const Challenge* findLive(std::string_view nonce, Millis now, Answer& refusal) const;
  std::string addChallenge(std::string reason, Millis now);

  bool unlocked_ = false;
  std::int64_t balance_ = kStartBalance;
  std::vector<Transaction> transactions_;

  unsigned ticks_ = 0;
  unsigned peers_ = 0;
  std::int64_t block_ = 1'284'300;
  std::int64_t tip_ = 1'284'320;

  std::map<std::string, Millis, std::less<>> handOver_;  // token → expiry
  std::map<std::string, Challenge, std::less<>> challenges_;

  bool enrolled_ = false;
  std::string enrolledKind_;
  nlohmann::json status_;                // last status, or null
  std::deque<nlohmann::json> reports_;   // newest first
};

}  // namespace tarsel::standin

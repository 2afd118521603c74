/*
 * Implements the demo wallet's endpoint logic as plain state changes, each returning an Answer
 * (HTTP status plus JSON body). Amounts are held as int64 base units, 10^8 per coin, and are
 * turned to and from text only at the edges, by formatAmount and parseAmount. A send takes three
 * calls. send checks it and stores a pending challenge carrying the recipient and amount. confirm
 * spends the balance and hands back a SignRequest. settle then marks the transaction sent, or
 * failed with a refund. Locking withdraws hand-over tokens and cancels pending challenges, and
 * state hides the balance, address and transactions while locked.
 */
#include "wallet.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace tarsel::standin {

using nlohmann::json;

namespace {

// Base units per coin: 1'250'000'000 units is 12.5 coins.
constexpr std::int64_t kUnitsPerCoin = 100'000'000;
// recordReport drops reports beyond the newest 20.
constexpr std::size_t kReportsKept = 20;
constexpr std::size_t kTransactionsShown = 10;
constexpr std::size_t kMaxReason = 200;
// The single receive address; state includes it only while unlocked.
constexpr std::string_view kReceiveAddress = "tsl1q8d5k3v0m7x2c9h4f6j0p3w5r8n2s7e4y6a9u";

// A demo address: "tsl1" and then lower-case letters and digits.
bool plausibleAddress(std::string_view to) {
  // The length bounds include the four-byte prefix, so 10 to 86 characters follow it, and each
  // must be a lower-case letter or a digit.
  if (!to.starts_with("tsl1") || to.size() < 14 || to.size() > 90) return false;
  return std::all_of(to.begin() + 4, to.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string shortAddress(std::string_view to) {
  // Addresses of up to 16 bytes are shown whole. Longer ones keep their first 8 and last 6 bytes
  // around an ellipsis, which is itself 3 bytes of UTF-8.
  if (to.size() <= 16) return std::string(to);
  return std::string(to.substr(0, 8)) + "…" + std::string(to.substr(to.size() - 6));
}

}  // namespace

// Always status 200. The fields are merged into an object that starts with ok:true, and a key in
// fields replaces one already there.
Answer success(json fields) {
  json body = {{"ok", true}};
  body.update(fields);
  return {200, std::move(body)};
}

// The error text goes in the body. Status defaults to 200, so failure shows only as ok:false
// unless a caller passes 400 or 404.
Answer failure(std::string_view error, unsigned status) {
  return {status, {{"ok", false}, {"error", error}}};
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal. The loop therefore
  // resumes at the first unfilled byte and retries on EINTR; any other error throws.
  while (filled < raw.size()) {
    const ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the kernel");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  // Each byte becomes two lower-case hex digits, high nibble first, so 16 bytes give a
  // 32-character token.
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

bool sameSecret(std::string_view a, std::string_view b) noexcept {
  // A length mismatch alone makes diff non-zero. The loop still runs over the longer text, reading
  // 0 past the end of the shorter one. The time therefore depends only on the longer length, never
  // on where the first difference lies.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

std::string formatAmount(std::int64_t units) {
  const bool negative = units < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for the most negative int64,
  // whose signed negation would overflow.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  std::string text = std::to_string(magnitude / kUnitsPerCoin);
  std::string fraction = std::to_string(magnitude % kUnitsPerCoin);
  // The remainder is below 10^8, so it has at most 8 digits. For 1'250'000'000 the parts are 12
  // and 50000000; padding to 8 digits and dropping trailing zeros leaves "5", giving "12.5". An
  // exact 1'000'000'000 yields just "10".
  fraction.insert(0, 8 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return negative ? "-" + text : text;
}

std::optional<std::int64_t> parseAmount(std::string_view text) {
  // Without a dot, find returns npos, and substr(0, npos) takes the whole text.
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // At most 10 whole digits keeps the sum in range: 9'999'999'999 × 10^8 + 99'999'999 is below
  // 10^18. Signs, spaces and empty parts such as ".5" or "1." are refused here, so from_chars
  // below only ever sees digits.
  if (whole.empty() || whole.size() > 10 || !digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 8 || !digits(fraction))) {
    return std::nullopt;
  }
  std::int64_t coins = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), coins);
  std::int64_t units = 0;
  if (!fraction.empty()) {
    std::from_chars(fraction.data(), fraction.data() + fraction.size(), units);
    // The typed decimals are scaled to 8 places. For "1.5", from_chars reads 5, and multiplying by
    // 10 seven times gives 50'000'000, for a total of 150'000'000.
    for (std::size_t i = fraction.size(); i < 8; ++i) units *= 10;
  }
  const std::int64_t total = coins * kUnitsPerCoin + units;
  // Zero amounts such as "0" or "0.00" are refused. A negative total cannot arise, because no sign
  // gets past the digit checks.
  if (total <= 0) return std::nullopt;
  return total;
}

json Wallet::state() const {
  // Peers are checked first: with none the node is looking, then syncing while block lags tip, and
  // otherwise ok.
  const std::string nodeState = peers_ == 0 ? "looking" : block_ < tip_ ? "syncing" : "ok";
  json state = {
      {"phase", "home"},
      {"unlocked", unlocked_},
      // The balance is part of what the lock hides.
      {"balance_tsl", unlocked_ ? formatAmount(balance_) : ""},
      {"node", {{"source", "peers"}, {"state", nodeState}, {"block", block_}, {"tip", tip_}, {"peers", peers_}}},
      {"network", {{"name", "main"}}},
      {"biometric", biometric()},
  };
  // Address and transactions are added only while unlocked, so a locked state has no such keys at
  // all.
  if (unlocked_) {
    state["address"] = kReceiveAddress;
    json list = json::array();
    const std::size_t shown = std::min(transactions_.size(), kTransactionsShown);
    for (std::size_t i = 0; i < shown; ++i) {
      // Reads from the back, so the list is newest first and holds at most the last 10
      // transactions.
      const Transaction& tx = transactions_[transactions_.size() - 1 - i];
      list.push_back({{"to", tx.to}, {"amount_tsl", formatAmount(tx.amount)}, {"state", tx.state},
                      {"txid", tx.txid}, {"error", tx.error}});
    }
    state["transactions"] = std::move(list);
  }
  return state;
}

void Wallet::advanceNode() {
  ++ticks_;
  // The first step only finds 3 peers. After that, peers grows by one on even ticks up to 8, and
  // block closes on tip by at most 5. From 1'284'300 to 1'284'320 that takes ticks 2 to 5, and
  // tick 6 moves both to 1'284'321.
  if (peers_ == 0) {
    peers_ = 3;
    return;
  }
  if (peers_ < 8 && ticks_ % 2 == 0) ++peers_;
  if (block_ < tip_) {
    block_ = std::min(tip_, block_ + 5);
    return;
  }
  ++tip_;  // caught up: every step from here on is one new block
  block_ = tip_;
}

Answer Wallet::unlock(std::string_view password) {
  // The password is compared with sameSecret, so the time taken does not show how much of it
  // matched.
  if (!sameSecret(password, kPassword)) return failure("Wrong password.");
  unlocked_ = true;
  return success();
}

void Wallet::lock() {
  unlocked_ = false;
  // Pending challenges are cancelled, not erased, so challengeStatus can still report them;
  // confirmed ones keep their state.
  handOver_.clear();
  for (auto& [nonce, challenge] : challenges_) {
    if (challenge.state == "pending") challenge.state = "cancelled";
  }
}

Answer Wallet::beginEnrolment(Millis now) {
  if (!unlocked_) return failure("Unlock the wallet first.");
  // Expired tokens are pruned on each new request, so the map holds only tokens still inside their
  // 120 s lifetime, plus any that expired since the last request.
  std::erase_if(handOver_, [now](const auto& entry) { return entry.second <= now; });
  std::string token = randomHex(16);
  handOver_.emplace(token, now + kTokenLifetime);
  return success({{"token", std::move(token)}});
}

Answer Wallet::takeEnrolment(std::string_view token, Millis now) {
  // The map's transparent comparator lets a string_view look up an entry without building a
  // string.
  const auto found = handOver_.find(token);
  if (found == handOver_.end()) return failure("unknown or already used hand-over token");
  const bool expired = found->second <= now;
  handOver_.erase(found);  // spent whatever happens next
  if (expired) return failure("the hand-over token has expired");
  // A valid token yields the wallet password itself, once.
  return success({{"secret", kPassword}});
}

Answer Wallet::markEnrolled(std::string_view kind) {
  enrolled_ = true;
  enrolledKind_ = std::string(kind);
  return success();
}

Answer Wallet::forgetEnrolment() {
  enrolled_ = false;
  enrolledKind_.clear();
  return success();
}

std::string Wallet::addChallenge(std::string reason, Millis now) {
  // A challenge is pruned only one full lifetime after it expired, 600 s after creation. For the
  // 300 s in between, challengeStatus can still answer expired instead of unknown.
  std::erase_if(challenges_, [now](const auto& entry) { return entry.second.expires + kChallengeLifetime <= now; });
  std::string nonce = randomHex(16);
  // Nonces are 32 hex characters. A new challenge starts pending, with no send and no transaction.
  challenges_.emplace(nonce, Challenge{std::move(reason), now + kChallengeLifetime, "pending", {}, {}});
  return nonce;
}

Answer Wallet::newChallenge(std::string_view reason, Millis now) {
  // The reason's length is checked in bytes. Unlike the other refusals here, this one carries HTTP
  // 400.
  if (reason.empty() || reason.size() > kMaxReason) return failure("A reason of 1 to 200 bytes is needed.", 400);
  return success({{"nonce", addChallenge(std::string(reason), now)}});
}

Answer Wallet::send(std::string_view to, std::string_view amount, Millis now) {
  if (!unlocked_) return failure("Unlock the wallet first.");
  if (!plausibleAddress(to)) return failure("That is not a Tarsel address (tsl1…).");
  const std::optional<std::int64_t> units = parseAmount(amount);
  if (!units) return failure("Enter an amount such as 1.25.");
  // The balance is checked here only to refuse early. Nothing is reserved, so confirm checks again
  // before spending.
  if (*units > balance_) return failure("The balance is too small for that.");
  // For "1.25" the units are 125'000'000, and the reason reads "Send 1.25 TSL to " plus the
  // shortened address; challenge() later returns this same text.
  const std::string reason = "Send " + formatAmount(*units) + " TSL to " + shortAddress(to);
  std::string nonce = addChallenge(reason, now);
  // The nonce was just inserted, so operator[] finds the existing entry. Attaching the send is
  // what makes confirm spend.
  challenges_[nonce].send = std::pair{std::string(to), *units};
  return success({{"nonce", std::move(nonce)}, {"reason", reason}});
}

// Returns only a challenge that is pending and not yet expired. Otherwise it sets refusal: 404 for
// an unknown nonce, or status 200 with ok:false that names the state or says it expired. The state
// test comes first, so a cancelled challenge never reads as expired.
const Wallet::Challenge* Wallet::findLive(std::string_view nonce, Millis now, Answer& refusal) const {
  const auto found = challenges_.find(nonce);
  if (found == challenges_.end()) {
    refusal = failure("unknown challenge", 404);
    return nullptr;
  }
  const Challenge& challenge = found->second;
  if (challenge.state != "pending") {
    refusal = failure("the challenge is " + challenge.state);
  } else if (challenge.expires <= now) {
    refusal = failure("the challenge has expired");
  } else {
    return &challenge;
  }
  return nullptr;
}

Answer Wallet::challenge(std::string_view nonce, Millis now) const {
  Answer refusal;
  const Challenge* challenge = findLive(nonce, now, refusal);
  if (challenge == nullptr) return refusal;
  return success({{"reason", challenge->reason}});
}

Answer Wallet::challengeStatus(std::string_view nonce, Millis now) const {
  const auto found = challenges_.find(nonce);
  if (found == challenges_.end()) return failure("unknown challenge", 404);
  const Challenge& challenge = found->second;
  // Expiry is derived here, not stored: a pending challenge past its time is reported as expired
  // while its stored state stays pending.
  std::string state = challenge.state == "pending" && challenge.expires <= now ? "expired" : challenge.state;
  json fields = {{"state", std::move(state)}, {"reason", challenge.reason}};
  // Only a confirmed send has a transaction index. Its entry shows signing, sent or failed,
  // whichever settle has left it as.
  if (challenge.transaction) {
    const Transaction& tx = transactions_[*challenge.transaction];
    fields["transaction"] = {{"state", tx.state}, {"txid", tx.txid}, {"error", tx.error}};
  }
  return success(std::move(fields));
}

Answer Wallet::confirm(std::string_view nonce, Millis now, std::optional<SignRequest>& sign) {
  // Cleared first, so that on every refusal the caller finds no signing request.
  sign.reset();
  Answer refusal;
  if (findLive(nonce, now, refusal) == nullptr) return refusal;
  // findLive gives a const pointer, so the entry is looked up again for writing. It exists,
  // because findLive just found it.
  Challenge& challenge = challenges_.find(nonce)->second;
  if (challenge.send) {
    const auto& [to, amount] = *challenge.send;
    // Rechecked at confirmation, because another confirmed send may have spent the balance since
    // this one was made. A failed check leaves the challenge pending.
    if (!unlocked_) return failure("The wallet is locked.");
    if (amount > balance_) return failure("The balance is too small for that.");
    // The amount leaves the balance before signing; settle gives it back if signing fails.
    balance_ -= amount;
    transactions_.push_back({to, amount, "signing", "", ""});
    challenge.transaction = transactions_.size() - 1;
    // The signer's text is compact JSON of the recipient, the amount in base units and the nonce.
    // Its keys come out sorted as amount, nonce, to.
    sign = SignRequest{*challenge.transaction,
                       json{{"to", to}, {"amount", amount}, {"nonce", nonce}}.dump()};
  }
  // Bare-reason challenges have no send and are simply marked confirmed.
  challenge.state = "confirmed";
  return success();
}

void Wallet::settle(std::size_t transaction, const std::optional<std::string>& txid, std::string_view error) {
  // An index outside the list is ignored.
  if (transaction >= transactions_.size()) return;
  Transaction& tx = transactions_[transaction];
  if (txid) {
    tx.state = "sent";
    tx.txid = *txid;
  } else {
    tx.state = "failed";
    tx.error = std::string(error);
    balance_ += tx.amount;  // nothing left the wallet
  }
}

void Wallet::recordStatus(const json& body, Millis now) {
  // Replaces the previous status wholesale, stamped with its arrival time.
  status_ = body;
  status_["received_ms"] = now;
}

void Wallet::recordReport(const json& body, Millis now) {
  json report = body;
  report["received_ms"] = now;
  // Newest at the front; once there are more than 20, the oldest is dropped from the back.
  reports_.push_front(std::move(report));
  if (reports_.size() > kReportsKept) reports_.pop_back();
}

json Wallet::biometric() const {
  json reports = json::array();
  // Copies the deque into a JSON array, newest first; last_report is its front, or null when there
  // are none.
  for (const json& report : reports_) reports.push_back(report);
  return {{"enrolled", enrolled_},
          {"kind", enrolledKind_},
          {"status", status_},
          {"last_report", reports_.empty() ? json(nullptr) : reports_.front()},
          {"reports", std::move(reports)}};
}

}  // namespace tarsel::standin

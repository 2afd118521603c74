// What the biometric code hands back: the engine's answer to one request, the reply
// objects the page receives, and a two-way result whose failure case is a failure reply.
#pragma once

#include <nlohmann/json.hpp>

#include "common/result.h"

#include <string_view>

namespace tarsel {

// Wire name: the engine's word for the kind of check, in the sealed file, the status
// report and the enrolment report. It means this computer's fingerprint check.
inline constexpr std::string_view kFingerprintKind = "touchid";

// One engine request's outcome. `json` is always an object: the engine's object, an empty
// one, or {"error": text} made here when no answer could be had.
struct Answer {
  bool ok = false;
  nlohmann::json json = nlohmann::json::object();
};

// {"ok": false, "code": code, "message": message}
nlohmann::json failureReply(std::string_view code, std::string_view message);

// Carries one failure reply through steps that either produce a value or fail.
struct Reply {
  nlohmann::json dict;
};

// The biometric steps fail with a failure reply unless they say otherwise.
template <class T, class E = Reply>
class Result;

}  // namespace tarsel

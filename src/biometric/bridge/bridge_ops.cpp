/*
 * Maps a page request's op to its flow. For every op but status, the outcome report is sent to the
 * engine before the reply is returned.
 */
#include "biometric/bridge/bridge_ops.h"

#include <string>

#include "biometric/base/reply.h"
#include "biometric/bridge/page_bridge.h"
#include "biometric/flows/biometric.h"
#include "biometric/flows/flows.h"
#include "common/json.h"

namespace tarsel {

namespace {

constexpr std::string_view kReportPath = "api/biometric/report";

}  // namespace

nlohmann::json performBridgeOp(BiometricFlows& flows, std::string_view op, const nlohmann::json& body) {
  if (op == "status") return flows.status();
  if (op == "enrol") return flows.enrol(stringMember(body, "token"));
  if (op == "unlock") return flows.unlock();
  if (op == "confirm") return flows.confirmChallenge(stringMemberOrEmpty(body, "nonce"));
  // An unknown op is named in the message, for example "unknown op foo".
  return failureReply("bad_op", "unknown op " + std::string(op));
}

nlohmann::json answerBridgeRequest(Biometric& bio, BiometricFlows& flows, const nlohmann::json& body) {
  const std::string op = bridgeOp(body);
  nlohmann::json reply = performBridgeOp(flows, op, body);
  // The engine's answer is not used, so a failed report never changes the page's reply.
  if (op != "status") bio.callEngine(kReportPath, "POST", outcomeReport(op, reply));
  return reply;
}

}  // namespace tarsel

// What each op of a page request does: the table from the page's "op" to its flow, and the
// report the engine hears after it. Kept apart from the web view so that the unit tests and
// the fuzzers run the very table the host does.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarsel {

class Biometric;
class BiometricFlows;

// The reply of the flow that `op` names ("status", "enrol", "unlock", "confirm"), with its
// arguments taken from `body`; any other op is answered "bad_op". On the Biometric queue.
nlohmann::json performBridgeOp(BiometricFlows& flows, std::string_view op, const nlohmann::json& body);

// One page request as the queue runs it: the op's reply, and for every op but "status" the
// outcome reported to the engine first (the page's answer waits until the engine has taken
// the report, or the report failed). On the Biometric queue.
nlohmann::json answerBridgeRequest(Biometric& bio, BiometricFlows& flows, const nlohmann::json& body);

}  // namespace tarsel

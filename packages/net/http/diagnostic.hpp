#pragma once
// One line on standard error with the local time in front, for faults the
// proxy survives but its operator may want to see. Never given a secret.
#include <string>

namespace vorn::http {

void logDiagnostic(const std::string& text);

}  // namespace vorn::http

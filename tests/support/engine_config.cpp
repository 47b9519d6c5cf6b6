/*
 * Appends each pair as one "key=value" line and returns the builder, so calls chain in the order
 * the tests write them.
 */
#include "support/engine_config.hpp"

namespace vorn::testing {

EngineConfigText& EngineConfigText::line(std::string_view key, std::string_view value) {
  text_.append(key).append("=").append(value).append("\n");
  return *this;
}

}  // namespace vorn::testing

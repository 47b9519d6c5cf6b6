#pragma once
// Small text helpers shared by the configuration checks and the proxy.
#include <string>
#include <string_view>

namespace vorn {

// Removes leading and trailing white space: ASCII white space and the
// Unicode space characters (the ideographic space among them).
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);

}  // namespace vorn

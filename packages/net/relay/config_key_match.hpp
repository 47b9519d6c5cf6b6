#pragma once
#include <string_view>

namespace vorn::relay {

// True when a document's member key equals one of our field keys (all ASCII
// letters) under Unicode simple case folding.
bool equalUnderCaseFolding(std::string_view documentKey, std::string_view fieldKey);

}  // namespace vorn::relay

#pragma once
// Reading the Transfer-Encoding of a request or a response head.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace vorn::http {

// Whether every coding the Transfer-Encoding lines list is chunked, for any
// field container (the wiping request fields as well as Beast's own).
template <class AnyFields>
bool listsOnlyChunked(const AnyFields& fields) {
  namespace bhttp = boost::beast::http;
  for (auto it = fields.find(bhttp::field::transfer_encoding);
       it != fields.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    for (auto coding : bhttp::token_list{it->value()})
      if (!boost::beast::iequals(coding, "chunked")) return false;
  }
  return true;
}

}  // namespace vorn::http

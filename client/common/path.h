// Slash-separated paths, cleaned lexically.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo::path {

// Collapses repeated "/", resolves "." and ".." lexically, drops a trailing
// "/". An empty path cleans to ".".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// elements are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);

// The last element, trailing slashes ignored ("." for empty, "/" for root).
std::string Base(std::string_view p);

}  // namespace kivo::path

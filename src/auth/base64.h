#pragma once

#include <string>
#include <string_view>

namespace postern::auth {

/// The canonical padded encoding of the standard alphabet: the one text a strict decoder
/// turns into `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace postern::auth

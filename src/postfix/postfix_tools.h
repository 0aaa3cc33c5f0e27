// Where the Postfix tools the program runs are installed. Every run of
// postmap or postconf names its program through these constants.
#pragma once

namespace tavro::mail::postfix {

inline constexpr const char* kPostmapPath = "/usr/sbin/postmap";
inline constexpr const char* kPostconfPath = "/usr/sbin/postconf";

}  // namespace tavro::mail::postfix

#pragma once
// Zenoh key expressions: '/'-separated chunks where "*" matches exactly one
// chunk and "**" any number of chunks (including none); "$*" inside a chunk
// matches any run of characters within it, possibly none ("1$*" matches "1" and
// "1abc"). Chunks starting with '@' are verbatim: wildcards never match them,
// only the same chunk does.

#include <optional>
#include <string>
#include <string_view>

namespace tovi_client::zenoh {

// The canonical form of a key expression ("**/**" -> "**", "**/*" -> "*/**",
// "a$*$*b" -> "a$*b", a chunk "$*" -> "*"), or nothing when the text is not a
// valid key expression (empty, leading/trailing or doubled '/', '#' or '?', a '*'
// inside a chunk other than in "$*", a '$' not followed by '*', longer than 4 KiB
// or 256 chunks).
std::optional<std::string> canonize_keyexpr(std::string_view text);

// True when `text` is a valid key expression already in canonical form.
bool is_canonical_keyexpr(std::string_view text);

// True when some key matches both expressions. Both must be canonical.
bool keyexpr_intersects(std::string_view a, std::string_view b);

// True when every key matched by `b` is matched by `a`. Both must be canonical.
bool keyexpr_includes(std::string_view a, std::string_view b);

}  // namespace tovi_client::zenoh

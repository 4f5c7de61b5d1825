// The short backslash escapes that JSON and TOML strings share, in both directions.
#pragma once

namespace tovi_core::codec {

// The letter written after the backslash for c, or 0 when c has no short escape.
constexpr char short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// The character a short escape's letter stands for, or 0 when e is no such letter.
constexpr char short_unescape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case 'b': return '\b';
    case 't': return '\t';
    case 'n': return '\n';
    case 'f': return '\f';
    case 'r': return '\r';
    default: return 0;
  }
}

}  // namespace tovi_core::codec

#pragma once

// Texts from elsewhere (the service's messages, the environment) as the
// command's human lines show them: a terminal or a journal viewer must never
// act on a byte of them.

#include <string>
#include <string_view>

namespace qm::cli {

// The text with every character that moves the cursor, changes the
// terminal's state or reorders what follows written out visibly:
//   "\n", "\r", "\t" for line feed, carriage return and tab;
//   "\xHH" for every other C0 control and DEL, and for each byte that is not
//   part of valid UTF-8;
//   "\uHHHH" for the C1 controls (U+0080..U+009F), the line and paragraph
//   separators (U+2028, U+2029) and the bidirectional marks, embeddings,
//   overrides and isolates (U+061C, U+200E, U+200F, U+202A..U+202E,
//   U+2066..U+2069).
// Hex digits are lower-case. Everything else, a backslash included, stays.
std::string visible_text(std::string_view text);

// A JSON text with the same code points as visible_text escapes, DEL, the
// C1 controls, the separators and the bidirectional controls, written as
// "\u00HH" / "\uHHHH" escapes: the same JSON values, nothing in the line a
// terminal acts on. `json` must be valid UTF-8 (these code points are only
// ever inside its strings).
std::string json_visible(std::string_view json);

// A line for standard error: "quillmere-tunnel: " and the message, shown
// visibly. Messages quote what came from elsewhere (a command-line argument,
// a file's name or contents, a variable's value, the service's words).
std::string program_message(std::string_view message);

}  // namespace qm::cli

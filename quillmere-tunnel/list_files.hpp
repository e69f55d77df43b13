#pragma once

// The command's allow and deny list files (--allow-file, --deny-file): read
// when the command starts and, where the system has reload requests, again
// on each one. A file's entries are as in settings/peer_lists.hpp; the files
// of one kind and the variable of that kind (QM_ALLOW, QM_DENY) are one list.

#include "quillmere-tunnel/options.hpp"
#include "settings/peer_lists.hpp"

#include <string>
#include <variant>
#include <vector>

namespace qm::cli {

// Every file's entries, or the first file that cannot be read or holds a
// malformed entry: "cannot read the list file PATH: REASON", or the entry's
// message with the file's path and line.
std::variant<PeerLists, UsageError> read_list_files(const std::vector<std::string>& allow_files,
                                                    const std::vector<std::string>& deny_files);

// After a reload: "lists reloaded: N allowed, M denied", counting the
// entries now in force (variables and files).
std::string human_lists_reloaded(const PeerLists& lists);
std::string json_lists_reloaded(const PeerLists& lists, std::string_view time);

// A reload that failed: its message, and that the lists in force stay.
std::string lists_kept_line(const UsageError& error);

}  // namespace qm::cli

#include "quillmere-tunnel/list_files.hpp"

#include "platform/utf8_io.hpp"
#include "quillmere-tunnel/bounded_file.hpp"
#include "quillmere-tunnel/visible_text.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <utility>

namespace qm::cli {

namespace {

// A list file larger than this is refused rather than read whole: a ban
// list of a million addresses is still well below it.
constexpr std::size_t MAX_LIST_FILE_BYTES = 64 * 1024 * 1024;

std::variant<std::string, UsageError> read_whole(const std::string& path)
{
    const auto refusal = [&](int error) {
        return UsageError{"cannot read the list file " + path + ": " + open_error_text(path, error)};
    };
    const FilePtr file(open_file(path, "rb"));
    if (!file)
        return refusal(errno);
    BoundedRead read = read_bounded(file.get(), MAX_LIST_FILE_BYTES);
    if (read.too_large)
        return UsageError{"the list file " + path + " is larger than " + std::to_string(MAX_LIST_FILE_BYTES) +
                          " bytes"};
    if (read.error != 0)
        return refusal(read.error);
    return std::move(read.content);
}

std::optional<UsageError> add_files(const std::vector<std::string>& paths, std::vector<Ip4Block>& out)
{
    for (const std::string& path : paths) {
        auto content = read_whole(path);
        if (auto* error = std::get_if<UsageError>(&content))
            return *error;
        auto parsed = parse_peer_list_file(path, std::get<std::string>(content));
        if (auto* error = std::get_if<PeerListError>(&parsed))
            return UsageError{error->message};
        const auto& blocks = std::get<std::vector<Ip4Block>>(parsed);
        out.insert(out.end(), blocks.begin(), blocks.end());
    }
    return std::nullopt;
}

}  // namespace

std::variant<PeerLists, UsageError> read_list_files(const std::vector<std::string>& allow_files,
                                                    const std::vector<std::string>& deny_files)
{
    PeerLists lists;
    if (auto error = add_files(allow_files, lists.allow))
        return *error;
    if (auto error = add_files(deny_files, lists.deny))
        return *error;
    return lists;
}

std::string human_lists_reloaded(const PeerLists& lists)
{
    return "lists reloaded: " + std::to_string(lists.allow.size()) + " allowed, " + std::to_string(lists.deny.size()) +
           " denied";
}

std::string json_lists_reloaded(const PeerLists& lists, std::string_view time)
{
    const nlohmann::ordered_json object{
        {"time", time}, {"event", "lists_reloaded"}, {"allowed", lists.allow.size()}, {"denied", lists.deny.size()}};
    return object.dump();
}

std::string lists_kept_line(const UsageError& error)
{
    return program_message(error.message + "; the lists in force are kept");
}

}  // namespace qm::cli

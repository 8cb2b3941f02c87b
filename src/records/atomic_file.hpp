#pragma once
// Writing application files so that a reader never sees half a file: the bytes go to a temporary
// sibling that is then renamed over the target.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/result.hpp"

namespace velmora_anime {

// Orders the saves of one file by when their content was taken, not by when their write ran: a
// background save that finishes after a newer one must not put older data back. Take the ticket
// where the snapshot is made (the GUI thread, when it copies the record) and hand it to the write.
// Tickets rise across the whole process.
struct SaveTicket {
  uint64_t seq = 0;
  auto operator<=>(const SaveTicket&) const = default;
};
SaveTicket take_save_ticket();

struct WriteOptions {
  // File created 0600 and its folder made 0700 (and checked to be this user's): files that hold
  // the user's tokens.
  bool private_file = false;
  // False: a failed temporary write or rename stops with its error and leaves the target as it
  // was, for caches where a torn file is worse than none.
  bool direct_fallback = true;
};

// Writes `bytes` to "<name>.<pid>.<counter>.tmp" beside `path` and renames it over `path`; when
// the temporary write or the rename fails, falls back to writing `path` directly (which a crash
// can leave partly written), unless the options turn that off. Missing parent folders are created. Any thread, any number at once:
// writes of one target are serialised, and one whose ticket is older than the content already
// written is skipped with success. A target that earlier failed to load (see
// mark_unreadable_file) is first renamed aside. Errors: "Failed to create parent directory",
// "Failed to write file", with the file system's error as code.
rt::Status write_file_atomic(const std::filesystem::path& path, const std::string& bytes,
                             SaveTicket ticket = take_save_ticket(), WriteOptions options = {});
rt::Status write_file_atomic_with(const std::filesystem::path& path, std::string_view bytes,
                                  SaveTicket ticket = take_save_ticket(), WriteOptions options = {});

// "<name>.<pid>.<counter>.tmp" in the folder of `path` ("file" when it has no file name). The
// counter is process-wide, starts at 0 and rises with every call.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Deletes from `dir` (not below it) the temporary files that the writes of an earlier run left
// when it was killed between a write and its rename: "<name>.<pid>.<counter>.tmp" of a process
// that no longer runs. Those of a process that still runs are its own. Errors are ignored.
void remove_stale_temp_files(const std::filesystem::path& dir);

// Records that `path` exists but could not be read as its record. Loads then carry on with
// defaults; the next write of `path` first renames it to "<name>.bad-<unix seconds>" and logs one
// warning, so the user's data is never silently replaced.
void mark_unreadable_file(const std::filesystem::path& path);

// Writes `bytes` straight to `path` (create or truncate), for files that are not replaced whole.
// Error: "Failed to write file".
rt::Status write_file_direct(const std::filesystem::path& path, std::string_view bytes,
                             WriteOptions options = {});

// The whole file. `exists` is false only when there is no file at all.
struct FileRead {
  std::optional<std::string> bytes;
  bool exists = false;
};
FileRead read_whole_file(const std::filesystem::path& path);

// "512 B", "1 KB", "1.5 MB", "1.00 GB" (units of 1024).
std::string format_size(uint64_t bytes);

// Total size of the files below `dir`, links not followed; 0 when it cannot be listed. Saturates.
uint64_t dir_size_bytes(const std::filesystem::path& dir);

}  // namespace velmora_anime

#pragma once
// Everything the updater fetches comes only from the release host over HTTPS and is accepted only
// when its size and SHA-256 digest match the manifest. The file checks block the calling thread
// (an updater worker, never the GUI thread); they log and delete nothing.

#include <rt/http_client.hpp>
#include <rt/result.hpp>
#include <rt/task.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora_anime {

// One download, base included, may not go past this many bytes.
inline constexpr uint64_t kDownloadSizeCap = uint64_t{512} << 20;
// The first bytes of a program this system can run (ELF), and of a zip archive.
inline constexpr std::string_view kExecutableMagic = "\x7f" "ELF";
inline constexpr std::string_view kZipMagic{"PK\x03\x04", 4};

// https, no user name or password, no port but 443, and a host equal to the release host
// (letters in any case). Path, query and fragment are not looked at.
bool is_trusted_download_url(std::string_view url);

// Two lower-case hexadecimal digits per byte.
std::string hex_digest_text(std::span<const uint8_t> bytes);

// The digest trimmed and lower-cased when it is exactly 64 hexadecimal digits.
std::optional<std::string> parse_sha256_hex(std::string_view text);

// Checks the digest text's form, then the size (when `expected_size` is not 0, from the file's
// metadata before opening it), then the SHA-256 of the file's contents.
rt::Status verify_file_digest(const std::filesystem::path& path, std::string_view digest, uint64_t expected_size);

// Whether the file begins with `magic`; false when it cannot be read or is shorter.
bool file_has_magic(const std::filesystem::path& path, std::string_view magic);

// A downloaded program: it must begin as an executable, then pass `verify_file_digest`.
rt::Status verify_downloaded_exe(const std::filesystem::path& path, std::string_view digest, uint64_t expected_size);

// Bytes so far (base included) and the total the caller announced.
using DownloadProgress = std::function<void(uint64_t done, uint64_t total)>;

// Streams `url` (trusted, redirects only to trusted URLs) into `target` through a 256 KiB buffer,
// appending or truncating; reports progress at most every 50 ms and once at the end (from the
// client's thread); refuses more than kDownloadSizeCap bytes with `base` counted. Returns the bytes
// written. On an error the partial file stays for the caller to delete.
rt::Task<rt::Result<uint64_t>> download_to_file(rt::http::Client client, std::string url, std::filesystem::path target,
                                                bool append, uint64_t base, uint64_t total, DownloadProgress progress);

}  // namespace velmora_anime

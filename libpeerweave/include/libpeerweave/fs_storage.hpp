#pragma once
// A torrent's payload on disk: one ordinary file per torrent file, below the torrent's output
// folder at the file's relative path. The engine reaches the files only through `TorrentStorage`;
// `FilesystemStorage` is its one implementation and `FilesystemStorageFactory` makes it.
//
// Every operation blocks: callers run them on the blocking pool (through the session's
// BlockingSpawner), never on a run-time worker.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libpeerweave-core/ids.hpp"
#include "libpeerweave/detail/data_sync.hpp"
#include "libpeerweave/ev_result.hpp"
#include "libpeerweave/torrent_metadata.hpp"

namespace libpeerweave {

// What a storage needs to know about its torrent.
struct StorageParams {
  std::filesystem::path output_folder;
  // Reuse existing files (opened when first used); without it every file is created new at init
  // and an existing one fails the init.
  bool allow_overwrite = false;
};

class TorrentStorage {
 public:
  virtual ~TorrentStorage() = default;

  // Opens or creates the torrent's files.
  virtual EvStatus init(const StorageParams& params, const TorrentMetadata& meta) = 0;
  // Fills `buf` from the file at `offset`; "eof" when the file ends first.
  virtual EvStatus read_exact_at(std::size_t file, std::uint64_t offset, MutByteSpan buf) = 0;
  virtual EvStatus write_all_at(std::size_t file, std::uint64_t offset, ByteSpan data) = 0;
  // One block given in two parts (a block that wraps a receive ring); at most 16384 bytes in all.
  virtual EvResult<std::size_t> write_two_parts_at(std::size_t file, std::uint64_t offset, ByteSpan first,
                                                   ByteSpan second) = 0;
  virtual EvStatus remove_file(std::size_t file, const std::string& relative_path) = 0;
  // Removes output folder/`relative_path` when it is an empty folder; a folder that still holds
  // something is kept with a warning and counts as success.
  virtual EvStatus remove_directory_if_empty(const std::string& relative_path) = 0;
  virtual EvStatus ensure_file_length(std::size_t file, std::uint64_t length) = 0;
  // Moves every open file into a new storage; this one keeps empty records (later use fails with
  // "file is None, torrent was probably paused").
  virtual EvResult<std::unique_ptr<TorrentStorage>> take() = 0;
  virtual EvStatus on_piece_completed(PieceIndex piece) = 0;
  // Pushes the data written since its last call to the disk, so that a bitfield stored afterwards
  // never claims pieces whose bytes a power loss could still take away. Null when the storage has
  // nothing to sync.
  virtual DataSyncHandle data_sync() { return nullptr; }
};

class StorageFactory {
 public:
  virtual ~StorageFactory() = default;
  [[nodiscard]] virtual std::string_view type_id() const = 0;
  virtual EvResult<std::unique_ptr<TorrentStorage>> create(const StorageParams& params) = 0;
  // create, then init; a failed init drops the new storage.
  EvResult<std::unique_ptr<TorrentStorage>> create_and_init(const StorageParams& params, const TorrentMetadata& meta);
  [[nodiscard]] bool is_type_id(std::string_view id) const { return type_id() == id; }
  [[nodiscard]] virtual std::unique_ptr<StorageFactory> clone_box() const = 0;
};

inline constexpr std::size_t kTwoPartBufLen = 16384;

// One torrent file. The lock guards every field but `dirty`.
struct OpenedFile {
  mutable std::shared_mutex m;
  int fd = -1;               // -1: not open (padding, waiting to be opened, taken)
  std::string path;          // full path; empty for padding files and after take
  bool open_on_demand = false;
  bool marked_sparse = false;
  std::atomic<bool> dirty{false};  // written since the last sync

  ~OpenedFile();
};

// A path component cut to at most `max_bytes`: the start of its stem (never splitting a UTF-8
// character), "~" and 8 hexadecimal digits of its SHA-1, then its extension. Components that fit
// are returned unchanged; the result depends on nothing else, so a torrent finds its files again
// on every start.
std::string shorten_path_component(std::string_view component, std::size_t max_bytes);
// The longest file name the file system under `folder` takes (its nearest existing ancestor is
// asked); 255 when it cannot tell.
std::size_t file_name_limit(const std::filesystem::path& folder);
// Where a torrent's file or folder of `relative_path` ("/"-separated) lies below `output_folder`:
// every component too long for that file system is shortened. Blocking (asks the file system).
std::filesystem::path storage_file_path(const std::filesystem::path& output_folder, std::string_view relative_path);

class FilesystemStorage final : public TorrentStorage {
 public:
  explicit FilesystemStorage(std::filesystem::path output_folder) : output_folder_(std::move(output_folder)) {}

  EvStatus init(const StorageParams& params, const TorrentMetadata& meta) override;
  EvStatus read_exact_at(std::size_t file, std::uint64_t offset, MutByteSpan buf) override;
  EvStatus write_all_at(std::size_t file, std::uint64_t offset, ByteSpan data) override;
  EvResult<std::size_t> write_two_parts_at(std::size_t file, std::uint64_t offset, ByteSpan first,
                                           ByteSpan second) override;
  EvStatus remove_file(std::size_t file, const std::string& relative_path) override;
  EvStatus remove_directory_if_empty(const std::string& relative_path) override;
  EvStatus ensure_file_length(std::size_t file, std::uint64_t length) override;
  EvResult<std::unique_ptr<TorrentStorage>> take() override;
  EvStatus on_piece_completed(PieceIndex) override { return {}; }
  DataSyncHandle data_sync() override;

  [[nodiscard]] const std::filesystem::path& output_folder() const { return output_folder_; }
  [[nodiscard]] std::size_t file_count() const { return files_->size(); }

 private:
  EvResult<OpenedFile*> file_at(std::size_t index);
  EvStatus write_at(OpenedFile& f, std::uint64_t offset, ByteSpan data);

  using Files = std::vector<std::unique_ptr<OpenedFile>>;
  std::filesystem::path output_folder_;
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
};

class FilesystemStorageFactory final : public StorageFactory {
 public:
  [[nodiscard]] std::string_view type_id() const override { return "FilesystemStorageFactory"; }
  EvResult<std::unique_ptr<TorrentStorage>> create(const StorageParams& params) override;
  [[nodiscard]] std::unique_ptr<StorageFactory> clone_box() const override {
    return std::make_unique<FilesystemStorageFactory>();
  }
};

// Deletes a torrent's files, then every folder they leave empty, deepest first. Logs each step;
// failures are warnings and the walk goes on.
void delete_torrent_files(const std::vector<FileDetails>& files, TorrentStorage& storage);

}  // namespace libpeerweave

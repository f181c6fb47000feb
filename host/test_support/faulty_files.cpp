/*
 * Stands in front of a real drive and makes chosen file steps fail. Each operation first asks
 * fault() with its kind of step and the name or path it has; a nonzero errno comes back as an
 * IoError in place of the real call, and 0 passes the call on to drive_. Two operations do more: a
 * failing write_at still writes half its data, and a listing carries a callback that asks again
 * for ListRead. The fault in force is shared state behind lock_, so a change takes effect for
 * operations on other threads too.
 */
#include "faulty_files.h"

#include "pellix/platform/drives.h"

namespace pellix::host::testing {

using platform::IoError;

namespace {

std::unexpected<IoError> failed(int number) { return std::unexpected(IoError::from_errno(number)); }

}  // namespace

std::unique_ptr<FaultyFiles::Injected> FaultyFiles::inject(FileFault seen) const {
  set(std::move(seen));
  return std::unique_ptr<Injected>(new Injected(*this));
}

void FaultyFiles::set(FileFault seen) const {
  std::lock_guard held(lock_);
  // An empty fault is stored as a null pointer, which fault() reads as "nothing fails".
  seen_ = seen ? std::make_shared<const FileFault>(std::move(seen)) : nullptr;
}

// Answers the errno to fail with, or 0 to go on. The lock covers only the copying of the pointer:
// the function runs without it, so it may be called from several threads at once and may itself
// set another fault. The copy keeps it alive if it is replaced meanwhile, which also means that a
// call already under way can still run the old one after set() returns.
int FaultyFiles::fault(FileStep step, std::string_view name) const {
  std::shared_ptr<const FileFault> seen;
  {
    std::lock_guard held(lock_);
    seen = seen_;
  }
  return seen ? (*seen)(step, name) : 0;
}

// A macro, as it has to return from the method that uses it; the unexpected value converts to
// whichever std::expected that method answers. When the fault gives ENOSPC for Create, for
// instance, create_new_at returns that error and no file is made.
#define PELLIX_STEP(step, name) \
  if (int number = fault(step, name)) return failed(number)

std::expected<platform::Handle, IoError> FaultyFiles::open_folder(const std::filesystem::path& folder) const {
  // The fault sees the folder's whole path here, but only the given name in the methods that work
  // inside an open folder.
  PELLIX_STEP(FileStep::Open, folder.native());
  return drive_->open_folder(folder);
}
std::expected<platform::Handle, IoError> FaultyFiles::open_entry_at(const platform::Handle& folder, std::string_view name,
                                                                    bool folder_only) const {
  PELLIX_STEP(FileStep::Open, name);
  return drive_->open_entry_at(folder, name, folder_only);
}
std::expected<platform::Handle, IoError> FaultyFiles::open_beneath(const platform::Handle& folder, std::string_view relative,
                                                                   bool keep_last_link) const {
  // Asked once with the whole relative path, not for each folder along it.
  PELLIX_STEP(FileStep::Open, relative);
  return drive_->open_beneath(folder, relative, keep_last_link);
}
std::expected<platform::Handle, IoError> FaultyFiles::open_parent(const platform::Handle& folder) const {
  // A handle brings no name with it, so the parent is always asked for as "..".
  PELLIX_STEP(FileStep::Open, "..");
  return drive_->open_parent(folder);
}
std::expected<platform::Metadata, IoError> FaultyFiles::metadata_at(const platform::Handle& folder, std::string_view name,
                                                                    bool follow_links) const {
  PELLIX_STEP(FileStep::Look, name);
  return drive_->metadata_at(folder, name, follow_links);
}
std::expected<std::string, IoError> FaultyFiles::read_link_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::Look, name);
  return drive_->read_link_at(folder, name);
}
// Adds the ListRead check to a listing that has already been opened, so a test can let the opening
// succeed and the reading fail.
platform::FolderListing FaultyFiles::reads_told(platform::FolderListing listing, const platform::Handle& folder,
                                                std::string_view relative) const {
  std::error_code ec;
  // The kernel's link for the open descriptor gives the folder's path, which the handle alone does
  // not tell. If the link cannot be read, the path is left empty and no error is raised.
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec);
  if (!relative.empty()) path /= relative;
  // The path is captured by value, as the callback can run after this call has returned. `this` is
  // captured as a pointer, so the FaultyFiles must outlive the listing.
  return platform::FolderListing::reads_checked(std::move(listing), [this, path = path.native()] {
    return fault(FileStep::ListRead, path);
  });
}
std::expected<platform::FolderListing, IoError> FaultyFiles::list(const platform::Handle& folder) const {
  // Opening a listing is asked without a name; a fault meant for one folder can tell it by the
  // path given with ListRead.
  PELLIX_STEP(FileStep::List, {});
  auto listing = drive_->list(folder);
  if (!listing) return listing;
  return reads_told(std::move(*listing), folder, {});
}
std::expected<platform::File, IoError> FaultyFiles::open_read_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::Open, name);
  return drive_->open_read_at(folder, name);
}
std::expected<platform::File, IoError> FaultyFiles::open_write_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::Open, name);
  return drive_->open_write_at(folder, name);
}
std::expected<platform::File, IoError> FaultyFiles::create_new_at(const platform::Handle& folder, std::string_view name,
                                                                  mode_t mode) const {
  PELLIX_STEP(FileStep::Create, name);
  return drive_->create_new_at(folder, name, mode);
}
std::expected<platform::File, IoError> FaultyFiles::open_or_create_at(const platform::Handle& folder, std::string_view name,
                                                                      mode_t mode) const {
  // Counts as Create even when the file already exists and would only be opened.
  PELLIX_STEP(FileStep::Create, name);
  return drive_->open_or_create_at(folder, name, mode);
}
std::expected<platform::File, IoError> FaultyFiles::hold_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::Open, name);
  return drive_->hold_at(folder, name);
}
std::expected<void, IoError> FaultyFiles::make_folder_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::MakeFolder, name);
  return drive_->make_folder_at(folder, name);
}
std::expected<void, IoError> FaultyFiles::remove_file_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::Remove, name);
  return drive_->remove_file_at(folder, name);
}
std::expected<void, IoError> FaultyFiles::remove_empty_folder_at(const platform::Handle& folder, std::string_view name) const {
  PELLIX_STEP(FileStep::Remove, name);
  return drive_->remove_empty_folder_at(folder, name);
}
std::expected<void, IoError> FaultyFiles::remove_tree_at(const platform::Handle& folder, std::string_view name) const {
  // Asked once, for the top of the tree. What drive_ removes beneath it is not asked for, so an
  // injected fault leaves the whole tree in place.
  PELLIX_STEP(FileStep::Remove, name);
  return drive_->remove_tree_at(folder, name);
}
std::expected<void, IoError> FaultyFiles::move_replace_at(const platform::Handle& from_folder, std::string_view from,
                                                          const platform::Handle& to_folder, std::string_view to) const {
  // Moves are known by their destination: to fail a move of "a.part" to "a.mp4", the fault must
  // match "a.mp4".
  PELLIX_STEP(FileStep::Move, to);
  return drive_->move_replace_at(from_folder, from, to_folder, to);
}
std::expected<void, IoError> FaultyFiles::move_no_replace_at(const platform::Handle& from_folder, std::string_view from,
                                                             const platform::Handle& to_folder, std::string_view to,
                                                             platform::DanglingLink dangling) const {
  PELLIX_STEP(FileStep::Move, to);
  return drive_->move_no_replace_at(from_folder, from, to_folder, to, dangling);
}
std::expected<void, IoError> FaultyFiles::read_at(const platform::File& file, std::uint64_t offset,
                                                  std::span<std::uint8_t> out) const {
  // An open file brings no name, so the fault can pick reads only by the step, or by counting its
  // calls.
  PELLIX_STEP(FileStep::Read, {});
  return drive_->read_at(file, offset, out);
}

std::expected<platform::File, IoError> FaultyFiles::duplicate(const platform::File& file) const {
  PELLIX_STEP(FileStep::Duplicate, {});
  return drive_->duplicate(file);
}
std::expected<void, IoError> FaultyFiles::write_at(platform::File& file, std::uint64_t offset,
                                                   std::span<const std::uint8_t> data) const {
  // Fails as a write cut short does: of 10 bytes the first 5 reach the file, of a single byte
  // none. The result of that half write is dropped, because the injected error is the one to
  // report.
  if (int number = fault(FileStep::Write, {})) {
    (void)drive_->write_at(file, offset, data.first(data.size() / 2));
    return failed(number);
  }
  return drive_->write_at(file, offset, data);
}
std::expected<void, IoError> FaultyFiles::truncate(platform::File& file, std::uint64_t length) const {
  PELLIX_STEP(FileStep::Truncate, {});
  return drive_->truncate(file, length);
}
std::expected<void, IoError> FaultyFiles::copy_contents(const platform::File& from, const platform::File& to) const {
  // Shares the Write step with write_at, but a fault here leaves the target untouched.
  PELLIX_STEP(FileStep::Write, {});
  return drive_->copy_contents(from, to);
}
std::expected<void, IoError> FaultyFiles::sync_file(const platform::File& file, const std::filesystem::path& shown) const {
  // The path comes from the caller, since neither a file nor a folder handle could name itself to
  // the fault.
  PELLIX_STEP(FileStep::Sync, shown.native());
  return drive_->sync_file(file, shown);
}
std::expected<void, IoError> FaultyFiles::sync_folder(const platform::Handle& folder, const std::filesystem::path& shown) const {
  PELLIX_STEP(FileStep::Sync, shown.native());
  return drive_->sync_folder(folder, shown);
}
std::expected<platform::DiskSpace, IoError> FaultyFiles::space(const platform::Handle& folder) const {
  PELLIX_STEP(FileStep::Space, {});
  return drive_->space(folder);
}

#undef PELLIX_STEP

}  // namespace pellix::host::testing

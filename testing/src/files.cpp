/*
 * Gives tests their scratch folders, files and environment, and undoes the first and last of these
 * in destructors. sparse_file goes through write_file, so both make missing parent folders. The
 * environment belongs to the whole process, so overlapping ScopedEnv values for one name must end
 * in reverse order for the first value to come back.
 */
#include "pellix/testing/files.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace pellix::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "pellix-test-XXXXXX").string();
  // mkdtemp fills in the X's inside the string's own buffer, so path can only be taken from
  // pattern after the call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not make a temporary folder");
  path = pattern;
}

TempDir::~TempDir() {
  // A test may have taken the owner's rights away from the folder itself.
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void write_file(const fs::path& file, std::string_view bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file) {
  // In blocks: a character at a time costs seconds per large file in the sanitizer build.
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void sparse_file(const fs::path& file, std::uint64_t size) {
  write_file(file, "");
  fs::resize_file(file, size);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied at once, since the setenv below may invalidate getenv's pointer. before_ stays empty
  // for a variable that was not set, which the destructor tells apart from one set to "".
  if (const char* was = std::getenv(name)) before_ = was;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    ::setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace pellix::testing

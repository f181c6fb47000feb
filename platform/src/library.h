#pragma once
// Libraries opened at run time. A library stays open until close_library is called (the host keeps
// the ones it uses for the life of the process).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellix::platform {

using LibraryHandle = void*;

// Opens the library file at `path` (a bare name is looked for by the system's loader); the error is
// the loader's own text.
std::expected<LibraryHandle, std::string> open_library(const std::filesystem::path& path);

// The address of an exported name; the loader's text when the library does not export it.
std::expected<void*, std::string> library_symbol(LibraryHandle library, std::string_view name);

void close_library(LibraryHandle library);

}  // namespace pellix::platform

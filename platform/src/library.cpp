/*
 * Turns loader failures into text; dlerror is cleared before each open or lookup so that an older
 * failure is not reported.
 */
#include "pellix/platform/library.h"

#include <dlfcn.h>

#include <string>

namespace pellix::platform {
namespace {

// Reading dlerror also clears it, so the text is fetched once and copied.
std::string loader_error(std::string_view fallback) {
  const char* text = dlerror();
  return text ? std::string(text) : std::string(fallback);
}

}  // namespace

std::expected<LibraryHandle, std::string> open_library(const std::filesystem::path& path) {
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(loader_error("the library could not be opened"));
  return library;
}

std::expected<void*, std::string> library_symbol(LibraryHandle library, std::string_view name) {
  dlerror();
  void* address = dlsym(library, std::string(name).c_str());
  // A name whose address is null also fails, with the fallback text when the loader reports
  // nothing.
  if (!address) return std::unexpected(loader_error(std::string(name) + " is missing"));
  return address;
}

void close_library(LibraryHandle library) {
  if (library) dlclose(library);
}

}  // namespace pellix::platform

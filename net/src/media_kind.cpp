#include "media_kind.h"

#include <algorithm>
#include <array>

namespace pellix::net {

namespace {

struct KindByExtension {
  std::string_view extension;
  MediaKind kind;
};

constexpr auto kExtensions = std::to_array<KindByExtension>({
    {"ts", MediaKind::Video},   {"mp4", MediaKind::Video},  {"mkv", MediaKind::Video},  {"avi", MediaKind::Video},
    {"mov", MediaKind::Video},  {"m4v", MediaKind::Video},  {"wmv", MediaKind::Video},  {"flv", MediaKind::Video},
    {"mts", MediaKind::Video},  {"mpg", MediaKind::Video},  {"vob", MediaKind::Video},  {"ogv", MediaKind::Video},
    {"asf", MediaKind::Video},  {"3gp", MediaKind::Video},  {"webm", MediaKind::Video}, {"m2ts", MediaKind::Video},
    {"mpeg", MediaKind::Video}, {"divx", MediaKind::Video}, {"rmvb", MediaKind::Video},

    {"wv", MediaKind::Audio},   {"mp3", MediaKind::Audio},  {"wav", MediaKind::Audio},  {"m4a", MediaKind::Audio},
    {"aac", MediaKind::Audio},  {"ogg", MediaKind::Audio},  {"oga", MediaKind::Audio},  {"wma", MediaKind::Audio},
    {"aif", MediaKind::Audio},  {"ape", MediaKind::Audio},  {"mka", MediaKind::Audio},  {"flac", MediaKind::Audio},
    {"opus", MediaKind::Audio}, {"aiff", MediaKind::Audio}, {"alac", MediaKind::Audio},

    {"jpg", MediaKind::Image},  {"png", MediaKind::Image},  {"gif", MediaKind::Image},  {"bmp", MediaKind::Image},
    {"tif", MediaKind::Image},  {"jpeg", MediaKind::Image}, {"jfif", MediaKind::Image}, {"webp", MediaKind::Image},
    {"avif", MediaKind::Image}, {"heic", MediaKind::Image}, {"heif", MediaKind::Image}, {"tiff", MediaKind::Image},
});

}  // namespace

std::string extension_of(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  auto segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == segment.size()) return {};
  std::string ext(segment.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

MediaKind media_kind_of(std::string_view name) {
  auto ext = extension_of(name);
  if (ext.size() < 2 || ext.size() > 4) return MediaKind::Other;
  auto it = std::find_if(kExtensions.begin(), kExtensions.end(), [&](const auto& e) { return e.extension == ext; });
  return it == kExtensions.end() ? MediaKind::Other : it->kind;
}

}  // namespace pellix::net

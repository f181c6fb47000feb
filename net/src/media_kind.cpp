/*
 * Classifies a file by looking up its name's extension in one fixed table, and derives from the
 * same table the list of demuxers that may open such files. A name goes through three steps: cut
 * to the last path segment, cut to the text after the last dot, lower-case in ASCII. Because both
 * answers come from the one table, a new row extends the classification and the demuxer list
 * together.
 */
#include "media_kind.h"

#include <algorithm>
#include <array>
#include <vector>

namespace pellix::net {

namespace {

struct KindByExtension {
  std::string_view extension;
  MediaKind kind;
  // The libavformat demuxers that read files of this extension (as ffmpeg names them), so that what
  // is opened as a media file is read only as one.
  std::string_view demuxers;
};

// Extensions must be written in lower case and be 2 to 4 bytes long, or media_kind_of never finds
// them. The search takes the first match, so a repeated extension would have no effect on the
// kind. A row may name several demuxers separated by commas, without spaces.
constexpr auto extensions = std::to_array<KindByExtension>({
    {"ts", MediaKind::Video, "mpegts"},           {"mp4", MediaKind::Video, "mov"},
    {"mkv", MediaKind::Video, "matroska"},        {"avi", MediaKind::Video, "avi"},
    {"mov", MediaKind::Video, "mov"},             {"m4v", MediaKind::Video, "mov"},
    {"wmv", MediaKind::Video, "asf"},             {"flv", MediaKind::Video, "flv"},
    {"mts", MediaKind::Video, "mpegts"},          {"mpg", MediaKind::Video, "mpeg,mpegvideo"},
    {"vob", MediaKind::Video, "mpeg"},            {"ogv", MediaKind::Video, "ogg"},
    {"asf", MediaKind::Video, "asf"},             {"3gp", MediaKind::Video, "mov"},
    {"webm", MediaKind::Video, "webm"},           {"m2ts", MediaKind::Video, "mpegts"},
    {"mpeg", MediaKind::Video, "mpeg,mpegvideo"}, {"divx", MediaKind::Video, "avi"},
    {"rmvb", MediaKind::Video, "rm"},

    {"wv", MediaKind::Audio, "wv"},        {"mp3", MediaKind::Audio, "mp3"},      {"wav", MediaKind::Audio, "wav"},
    {"m4a", MediaKind::Audio, "mov"},      {"aac", MediaKind::Audio, "aac"},      {"ogg", MediaKind::Audio, "ogg"},
    {"oga", MediaKind::Audio, "ogg"},      {"wma", MediaKind::Audio, "asf"},      {"aif", MediaKind::Audio, "aiff"},
    {"ape", MediaKind::Audio, "ape"},      {"mka", MediaKind::Audio, "matroska"}, {"flac", MediaKind::Audio, "flac"},
    {"opus", MediaKind::Audio, "ogg"},     {"aiff", MediaKind::Audio, "aiff"},    {"alac", MediaKind::Audio, "mov"},

    {"jpg", MediaKind::Image, "jpeg_pipe"},  {"png", MediaKind::Image, "png_pipe"},
    {"gif", MediaKind::Image, "gif"},        {"bmp", MediaKind::Image, "bmp_pipe"},
    {"tif", MediaKind::Image, "tiff_pipe"},  {"jpeg", MediaKind::Image, "jpeg_pipe"},
    {"jfif", MediaKind::Image, "jpeg_pipe"}, {"webp", MediaKind::Image, "webp_pipe"},
    {"avif", MediaKind::Image, "mov"},       {"heic", MediaKind::Image, "mov"},
    {"heif", MediaKind::Image, "mov"},       {"tiff", MediaKind::Image, "tiff_pipe"},
});

}  // namespace

std::string extension_of(std::string_view name) {
  // Cutting at either separator first keeps a dot in a folder name out of it: "v1.2/readme" has no
  // extension.
  auto slash = name.find_last_of("/\\");
  auto segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = segment.rfind('.');
  // ".profile" and "name." both give an empty text, while "a.tar.GZ" goes on and gives "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == segment.size()) return {};
  std::string ext(segment.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

MediaKind media_kind_of(std::string_view name) {
  // The extension as `extension_of` gives it, lower-cased in place: it is asked for every file of a
  // scan, and none in the table is shorter than 2 letters or longer than 4.
  auto slash = name.find_last_of("/\\");
  auto segment = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return MediaKind::Other;
  auto raw = segment.substr(dot + 1);
  // This bound keeps the copy below inside lower[4], and the lower limit also turns away a
  // trailing dot, so ext[0] exists in the search.
  if (raw.size() < 2 || raw.size() > 4) return MediaKind::Other;
  char lower[4];
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view ext(lower, raw.size());
  // Comparing the first letter before the whole text skips most rows cheaply.
  auto it = std::find_if(extensions.begin(), extensions.end(),
                         [&](const auto& e) { return e.extension[0] == ext[0] && e.extension == ext; });
  return it == extensions.end() ? MediaKind::Other : it->kind;
}

const std::string& media_demuxers() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialisation happen once even when threads race.
  static const std::string list = [] {
    std::string joined;
    std::vector<std::string_view> seen;
    for (const auto& e : extensions) {
      std::string_view rest = e.demuxers;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        // Without a comma the count is npos, which takes all that remains. "mpeg,mpegvideo" yields
        // "mpeg", then "mpegvideo", then an empty rest that ends the loop.
        auto name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // Many rows share a demuxer, such as "mov"; the first mention fixes its place in the list.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (!joined.empty()) joined += ',';
        joined += name;
      }
    }
    return joined;
  }();
  return list;
}

}  // namespace pellix::net

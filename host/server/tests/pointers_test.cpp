// Files that point elsewhere, saved in the vault under a media file's name: a device that asks for
// their conversion, their length or their picture gets the answer of any unreadable file, and never
// a byte or a figure of the video they name outside the vault.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "convert_support.h"
#include "outside_video.h"
#include "pellix/host/media/mpv.h"
#include "pellix/host/server/replies.h"
#include "pellix/json/json.h"
#include "server_support.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;

namespace {

struct PointerHost {
  TempDir media;
  fs::path vault = make_vault(media.path / "Vault");
  SharingHost s{config(), {}, ConverterSetup{real_ffmpeg, {software}}};
  DeviceClient phone{s.port};

  PointerHost() { s.pair(phone); }
  static fs::path make_vault(const fs::path& p) {
    fs::create_directories(p);
    return fs::canonical(p);
  }
  HostConfig config() const {
    auto c = config_without_pin();
    c.vault_path = vault;
    return c;
  }
};

// The frames of a stream up to its end, and the reply that ended it.
std::string streamed_bytes(DeviceClient& d, Reply& last) {
  std::string bytes;
  for (;;) {
    auto r = d.receive();
    if (!r.ok() || r.body.empty()) {
      last = std::move(r);
      return bytes;
    }
    bytes += r.body;
  }
}

}  // namespace

TEST(PointerFiles, AreAnsweredAsUnreadableByEveryKindThatReadsMedia) {
  ASSERT_NE(pellix::host::media::open_mpv(), nullptr) << "libmpv is not installed";
  const auto& outside = OutsideVideo::shared();
  ASSERT_TRUE(fs::exists(outside.ts) && fs::exists(outside.mp4)) << "the outside video could not be made";
  PointerHost h;
  // Without the host's restrictions, the playlist does lead ffmpeg to the outside video.
  write_file(h.vault / "probe.mkv", pointers_to(outside).front().text);
  ASSERT_TRUE(probe_format_and_width(h.vault / "probe.mkv").starts_with(fmt::format("hls,{}", outside.width)));

  const std::string names[] = {"evil.mkv", "evil.mp4", "evil.jpg"};
  for (const auto& pointer : pointers_to(outside)) {
    for (const auto& name : names) {
      SCOPED_TRACE(pointer.kind + " as " + name);
      write_file(h.vault / name, pointer.text);
      auto full = (h.vault / name).string();
      bool video = !name.ends_with(".jpg");

      if (video) {
        auto checked = h.phone.call(Opcode::Convert, fmt::format(R"({{"path":"{}","check":true}})", name));
        ASSERT_TRUE(checked.ok()) << checked.message();
        EXPECT_EQ(checked.body, R"({"by":"the processor"})") << "no length";

        h.phone.send(Opcode::Convert, fmt::format(R"({{"path":"{}","check":false}})", name));
        Reply last;
        auto bytes = streamed_bytes(h.phone, last);
        EXPECT_EQ(bytes, "");
        EXPECT_EQ(last.code(), "bad_request") << last.body;
        EXPECT_TRUE(last.message().starts_with(fmt::format("the video could not be converted: {}: ", full)))
            << last.message();
      }

      auto picture = h.phone.call(Opcode::Thumbnail, fmt::format(R"({{"path":"{}"}})", name));
      expect_error(picture, "not_found", fmt::format("could not make a picture of {}", full));
      EXPECT_TRUE(h.phone.call(Opcode::Ping).ok());
    }
  }
}

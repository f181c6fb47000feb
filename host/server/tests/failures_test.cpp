// Requests whose file work fails or stalls, end to end: the request fails alone, and its connection
// and every other connection go on being served.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/stars_store.h"
#include "pellix/host/media/art.h"
#include "pellix/host/media/thumbs.h"
#include "pellix/host/vault/jobs.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

HostConfig config_for(const fs::path& vault) {
  auto config = config_without_pin();
  config.vault_path = vault;
  config.vault_name = "Media";
  return config;
}

// A vault with a few files, served, and a paired phone.
struct FilesHost {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  SharingHost sharing;
  DeviceClient phone{sharing.port};

  explicit FilesHost(RuntimeThreads threads = {}) : sharing(fill(vault), {}, ConverterSetup{}, threads) {
    sharing.pair(phone, "Phone", "phone-1");
  }
  static HostConfig fill(const fs::path& vault) {
    write_file(vault / "Films" / "Heat.1995.mkv", "not a video");
    write_file(vault / "Photos" / "a.jpg", "not a picture");
    write_file(vault / "Music" / "song.mp3", "id3");
    fs::create_directories(vault / "Stalled");  // for a file system that answers only when let go
    return config_for(vault);
  }
  HostState& state() { return sharing.state(); }
  fs::path data() { return data_dir(state()); }
};

// A ReadBatch stream, uncompressed, that holds only the failure of `name`.
std::string archive_of_one_failure(std::string_view name, std::string_view message) {
  std::string out("PLLX\x01\x00\x00\x00\x00\x00\x00\x00", 12);
  auto u16 = [&](std::size_t n) {
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
  };
  out += '\x03';
  u16(name.size());
  out += name;
  out.append(8, '\0');
  u16(message.size());
  out += message;
  out += '\0';
  return out;
}

std::string sign_in(DeviceClient& device) {
  auto created = device.call(Opcode::ProfileCreate, R"({"name":"Ann","pin":"1234"})");
  EXPECT_TRUE(created.ok()) << created.body;
  return created.body;
}

// A FIFO whose reader waits in its opening until the test opens the other end; released at the end
// whatever happened.
struct Fifo {
  fs::path path;
  explicit Fifo(fs::path p) : path(std::move(p)) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  void release() {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  ~Fifo() { release(); }
};

// A file system of the test's own over an empty folder (FUSE, served by a thread here): it holds
// every request until released, then answers each, and every later one, "not found". A drive that
// sleeps, for the work that only looks at paths and folders.
class StalledFolder {
public:
  explicit StalledFolder(fs::path at) : at_(std::move(at)) {
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    auto options = fmt::format("fd={},rootmode=40000,user_id={},group_id={}", device_, ::getuid(), ::getgid());
    mounted_ = device_ >= 0 && stop_ >= 0 &&
               ::mount("pellix-stalled", at_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    EXPECT_TRUE(mounted_) << "FUSE over " << at_ << ": " << std::strerror(errno);
    if (mounted_) serving_ = std::thread([this] { serve(); });
  }
  StalledFolder(const StalledFolder&) = delete;
  StalledFolder& operator=(const StalledFolder&) = delete;
  ~StalledFolder() {
    release();
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    const std::uint64_t stop = 1;
    if (stop_ >= 0) {
      EXPECT_EQ(::write(stop_, &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
    }
    if (serving_.joinable()) serving_.join();
    if (stop_ >= 0) ::close(stop_);
    if (device_ >= 0) ::close(device_);  // the last descriptor: the kernel ends the file system
  }

  // True once a look-up of `name` in the folder is held.
  bool holds_lookup_of(std::string_view name) {
    std::lock_guard lock(lock_);
    for (const auto& [unique, looked_up] : held_)
      if (looked_up == name) return true;
    return false;
  }
  void release() {
    std::lock_guard lock(lock_);
    released_ = true;
    for (const auto& [unique, looked_up] : held_) answer(unique, -ENOENT);
    held_.clear();
  }

private:
  void answer(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    const fuse_out_header header{static_cast<std::uint32_t>(sizeof header + size), error, unique};
    std::vector<char> bytes(sizeof header + size);
    std::memcpy(bytes.data(), &header, sizeof header);
    if (size) std::memcpy(bytes.data() + sizeof header, body, size);
    EXPECT_EQ(::write(device_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  }
  void serve() {
    std::vector<char> buffer(1 << 20);  // the kernel wants room for its largest request
    for (;;) {
      pollfd ready[] = {{device_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents) return;
      auto got = ::read(device_, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == ENOENT)) continue;  // ENOENT: a request taken back
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      fuse_in_header in;
      std::memcpy(&in, buffer.data(), sizeof in);
      const char* body = buffer.data() + sizeof in;
      if (in.opcode == FUSE_INIT) {
        fuse_init_in init;
        std::memcpy(&init, body, sizeof init);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 4096;
        out.time_gran = 1;
        answer(in.unique, 0, &out, sizeof out);
        continue;
      }
      if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) continue;
      std::lock_guard lock(lock_);
      if (released_) {
        answer(in.unique, -ENOENT);
        continue;
      }
      held_.emplace_back(in.unique, in.opcode == FUSE_LOOKUP ? std::string(body) : std::string());
    }
  }

  const fs::path at_;
  int device_ = -1;
  int stop_ = -1;
  bool mounted_ = false;
  std::thread serving_;
  std::mutex lock_;
  bool released_ = false;                                    // guarded by lock_
  std::vector<std::pair<std::uint64_t, std::string>> held_;  // guarded by lock_: request, name looked up
};

}  // namespace

TEST(RequestFailures, AFailingFileLayerFailsOnlyThatRequest) {
  FilesHost v;
  // A link to itself: every path through it fails to resolve, as no missing or refused path does.
  const auto loop = [&] {
    if (!fs::is_symlink(v.vault / "Films" / "loop")) fs::create_symlink("loop", v.vault / "Films" / "loop");
  };
  const std::string looped = "io: Too many levels of symbolic links";
  struct Case {
    Opcode kind;
    std::string body;
    std::function<void()> fail;       // breaks the kind's file layer
    std::string code;                 // empty: the request still succeeds
    std::optional<std::string> text;  // the error's message, or the success's body; none: not compared
  };
  const Case cases[] = {
      {Opcode::List, R"({"path":"Films/loop"})", loop, "io", looped},
      {Opcode::Stat, R"({"path":"Films/loop"})", loop, "io", looped},
      {Opcode::Read, R"({"path":"Films/loop","offset":0,"length":10})", loop, "io", looped},
      // A batch tells of a failed file inside its stream.
      {Opcode::ReadBatch, R"({"paths":["Films/loop"],"accept_compression":false})", loop, "",
       archive_of_one_failure("Films/loop", looped)},
      {Opcode::WriteBegin, R"({"path":"Films/loop/new.txt","size":3})", loop, "io", looped},
      {Opcode::Mkdir, R"({"path":"Films/loop/sub"})", loop, "io", looped},
      {Opcode::Rename, R"({"from":"Films/loop/a.mkv","to":"Films/Other.mkv"})", loop, "io", looped},
      {Opcode::Remove, R"({"path":"Films/loop/a.mkv"})", loop, "io", looped},
      {Opcode::Copy, R"({"from":"Films/loop","to":"Films/Copy.mkv"})", loop, "io", looped},
      {Opcode::Subtitles, R"({"path":"Films/loop"})", loop, "io", looped},
      {Opcode::Convert, R"({"path":"Films/loop"})", loop, "io", looped},
      // A folder where the poster belongs is no poster.
      {Opcode::LibraryArt, R"({"id":"f1"})", [&] { fs::create_directories(media::art_path(v.data(), "f1")); },
       "not_found", "artwork for f1 was not found"},
      {Opcode::Thumbnail, R"({"path":"Films/loop"})", loop, "io", looped},
      // A save that fails is logged; the answer stands.
      {Opcode::Progress, R"({"update":{"path":"Films/Heat.1995.mkv","fraction":0.5,"updatedAt":0}})",
       [&] { fs::create_directories(progress_path(v.data(), v.vault)); }, "", std::nullopt},
      {Opcode::Stars, R"({"set":[{"path":"Films/Heat.1995.mkv","name":"Heat","kind":"file"}]})",
       [&] {
         sign_in(v.phone);
         fs::create_directories(stars_file(v.data(), v.vault));
       },
       "", std::nullopt},
  };
  // The saves that failed, as the log tells them.
  const std::pair<Opcode, std::string> failed_saves[] = {{Opcode::Progress, "could not save watch progress: "},
                                                         {Opcode::Stars, "could not save stars: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(opcode_name(c.kind));
    c.fail();
    clear_log();
    auto reply = v.phone.call(c.kind, c.body);
    EXPECT_EQ(reply.code(), c.code) << reply.body;
    if (c.text) {
      EXPECT_EQ(c.code.empty() ? reply.body : reply.message(), *c.text);
    }
    for (const auto& [kind, warning] : failed_saves) {
      if (kind != c.kind) continue;
      EXPECT_TRUE(eventually([&] {
        for (const auto& l : log_lines())
          if (l.level == "warning" && l.text.starts_with(warning)) return true;
        return false;
      })) << "no failed save was told";
    }
    ASSERT_TRUE(v.phone.call(Opcode::Ping).ok()) << "the connection went on";
  }
}

TEST(RequestFailures, StalledFileWorkOfTheMediaKindsLeavesTheWorkersToTheOthers) {
  // One worker: had the file work run on it, the tablet would not be answered until it ended.
  FilesHost v(RuntimeThreads{1, 4});
  auto& state = v.state();
  DeviceClient tablet(v.sharing.port, 20s);
  v.sharing.pair(tablet, "Tablet", "tablet-1");

  {
    SCOPED_TRACE("a watch progress save waits");
    auto hold = state.profiles.progress_saves.hold();
    v.phone.send(Opcode::Progress, R"({"update":{"path":"Films/Heat.1995.mkv","fraction":0.5,"updatedAt":0}})");
    ASSERT_TRUE(eventually([&] { return !state.profiles.progress.lock()->store.devices.empty(); }));
    EXPECT_TRUE(tablet.call(Opcode::Ping).ok());
    hold.unlock();
    EXPECT_TRUE(v.phone.receive().ok());
  }
  {
    SCOPED_TRACE("a stars save waits");
    sign_in(v.phone);
    auto hold = state.profiles.stars_saves.hold();
    v.phone.send(Opcode::Stars, R"({"set":[{"path":"Films/Heat.1995.mkv","name":"Heat","kind":"file"}]})");
    ASSERT_TRUE(eventually([&] { return !state.profiles.stars.lock()->store.empty(); }));
    EXPECT_TRUE(tablet.call(Opcode::Ping).ok());
    hold.unlock();
    EXPECT_TRUE(v.phone.receive().ok());
  }
  {
    // Only regular files are opened for reading: a FIFO in the poster's place is refused, not waited on.
    SCOPED_TRACE("a poster that is no file");
    Fifo poster(media::art_path(v.data(), "f2"));
    v.phone.send(Opcode::LibraryArt, R"({"id":"f2"})");
    EXPECT_TRUE(tablet.call(Opcode::Ping).ok());
    EXPECT_FALSE(v.phone.receive().ok());  // no poster
    poster.release();
  }
  {
    SCOPED_TRACE("a poster read waits");
    const auto poster = media::art_path(v.data(), "f2");
    fs::create_directories(poster.parent_path());
    StalledFolder stalled(poster.parent_path());
    v.phone.send(Opcode::LibraryArt, R"({"id":"f2"})");
    ASSERT_TRUE(eventually([&] { return stalled.holds_lookup_of(poster.filename().string()); }));
    EXPECT_TRUE(tablet.call(Opcode::Ping).ok());
    stalled.release();
    EXPECT_FALSE(v.phone.receive().ok());  // no poster
  }
  {
    SCOPED_TRACE("a subtitles lookup waits");
    StalledFolder stalled(v.vault / "Stalled");
    v.phone.send(Opcode::Subtitles, R"({"path":"Stalled/a.mkv"})");
    ASSERT_TRUE(eventually([&] { return stalled.holds_lookup_of("a.mkv"); }));
    EXPECT_TRUE(tablet.call(Opcode::Ping).ok());
    stalled.release();
    auto reply = v.phone.receive();
    EXPECT_EQ(reply.code(), "not_found");
    EXPECT_EQ(reply.message(), "Stalled/a.mkv was not found");
  }
}

namespace {

// Handlers that fail as no real one does: before any of the reply, and once its header and the first
// bytes of its body are out.
asio::awaitable<Handled> throws_before_its_reply(pellix::host::Request&) {
  throw std::runtime_error("the handler broke");
  co_return Handled{};
}

asio::awaitable<Handled> throws_inside_its_reply(pellix::host::Request& r) {
  auto header = co_await pellix::net::write_reply_header(r.stream, 1000);
  if (!header) co_return std::unexpected(HostError::net(std::move(header.error())));
  auto part = co_await pellix::net::detail::write_all(r.stream, asio::buffer(std::string_view("first bytes")));
  if (!part) co_return std::unexpected(HostError::net(std::move(part.error())));
  throw std::runtime_error("the handler broke");
}

Handler failing_handler(Opcode kind) {
  if (kind == Opcode::Stat) return throws_before_its_reply;
  if (kind == Opcode::Read) return throws_inside_its_reply;
  return nullptr;
}

}  // namespace

TEST(RequestFailures, AHandlerThatThrowsAnswersIoUnlessItsReplyHasBegunThenTheConnectionEnds) {
  ConnectionOptions options;
  options.handler_for = failing_handler;
  SharingHost sharing(config_without_pin(), options);
  DeviceClient phone(sharing.port, 10s);
  sharing.pair(phone, "Phone", "phone-1");

  expect_error(phone.call(Opcode::Stat, R"({"path":"a"})"), "io", "io: the handler broke");
  EXPECT_TRUE(phone.call(Opcode::Ping).ok()) << "the connection went on";

  phone.send(Opcode::Read, R"({"path":"a","offset":0,"length":1000})");
  // The header and the first bytes, then the end of the connection: no error frame inside the body.
  EXPECT_THROW(phone.receive(), std::system_error);

  DeviceClient laptop(sharing.port, 10s);
  sharing.pair(laptop, "Laptop", "laptop-1");
  EXPECT_TRUE(laptop.call(Opcode::Ping).ok()) << "the host goes on serving";
}

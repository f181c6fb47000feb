// A drive that fails at one step of a device's request, through the vault's file seam, on a real host
// on loopback: each step that fails gives the device its error, and leaves nothing half made in the
// vault (no temporary file, no partial copy, no half-moved entry).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "faulty_files.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// Every entry beneath `folder`, hidden ones included: a file by its content, a folder as "/".
std::map<std::string, std::string> everything_in(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    seen[fs::relative(it->path(), folder).string()] = it->is_directory() ? "/" : read_file(it->path());
  return seen;
}

struct FaultyHost {
  TempDir files;
  fs::path vault = fs::canonical(files.path) / "Media";
  std::shared_ptr<FaultyFiles> drive = std::make_shared<FaultyFiles>();
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;

  FaultyHost() {
    fs::create_directories(vault / "f");
    write_file(vault / "a.txt", "hello");
    write_file(vault / "f" / "x.txt", "inside");
    auto config = config_without_pin();
    config.vault_path = vault;
    config.vault_name = "Media";
    s.emplace(std::move(config), ConnectionOptions{}, ConverterSetup{}, RuntimeThreads{}, test_pin_proof_iterations, drive);
    phone.emplace(s->port, std::chrono::seconds(20));
    s->pair(*phone);
    EXPECT_TRUE(eventually([&] { return !s->state().library.scanning.load() && s->state().library.scan_clock.copy(); }));
  }
  // An upload of `content` to `path` begun, its first three bytes sent; answers its id.
  std::string begun(std::string_view path, std::string_view content) {
    auto reply = phone->call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":{}}})", path, content.size()));
    EXPECT_TRUE(reply.ok()) << reply.body;
    auto at = reply.body.find("\"upload\":\"");
    std::string id = reply.body.substr(at + 10, 32);
    EXPECT_TRUE(phone->call(Opcode::WriteChunk, chunk_body(id, 0, content.substr(0, 3))).ok());
    return id;
  }
  Reply commit(const std::string& id, std::string_view content) {
    return phone->call(Opcode::WriteCommit, fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":null}})", id,
                                                        pellix::net::blake3_hex(content)));
  }
};

}  // namespace

TEST(VaultFaults, EachStepThatFailsGivesItsErrorAndLeavesNothingHalfMade) {
  // What the device does: a request on its own, or a step of an upload (new.bin, "abcdefgh", begun
  // with "abc" before the fault): its next chunk, its commit, or its resume.
  enum class Via { Request, Chunk, Commit, Resume };
  struct Case {
    const char* what;
    FileStep step;
    std::string_view name;  // the step fails only at this name; empty: at any
    int number;
    Via via;
    Opcode kind = Opcode::Ping;
    std::string body = {};
    std::string code;
    std::string message;
    FileStep also = FileStep::Space;  // a second step failing with it (Space: none)
    std::string left = {};            // a folder made before the failure, which stays
  };
  const std::string drive_full = "The drive is full, so {} could not be written. Free some space on it and try again.";
  const Case cases[] = {
      {"opening a file to read", FileStep::Open, "a.txt", EIO, Via::Request, Opcode::Read,
       R"({"path":"a.txt","offset":0,"length":5})", "io", "io: Input/output error"},
      {"opening a folder on the way", FileStep::Open, "f", EACCES, Via::Request, Opcode::Stat, R"({"path":"f/x.txt"})",
       "denied", "f/x.txt: permission denied"},
      {"creating a copy", FileStep::Create, "", ENOSPC, Via::Request, Opcode::Copy, R"({"from":"a.txt","to":"b.txt"})",
       "denied", fmt::format(fmt::runtime(drive_full), "a.txt")},
      {"creating an upload's temporary file", FileStep::Create, "", ENOSPC, Via::Request, Opcode::WriteBegin,
       R"({"path":"new.bin","size":8})", "denied", fmt::format(fmt::runtime(drive_full), "new.bin")},
      {"listing a folder", FileStep::List, "", EIO, Via::Request, Opcode::List, R"({"path":"f"})", "io",
       "io: Input/output error"},
      // A folder that opens but cannot be read (a process's folder in /proc that has just ended, a
      // failing disk) answers its error instead of holding the request for good.
      {"reading a folder's entries", FileStep::ListRead, "f", EACCES, Via::Request, Opcode::List, R"({"path":"f"})",
       "denied", "f: permission denied"},
      {"reading the entries of a folder being copied", FileStep::ListRead, "f", ENOENT, Via::Request, Opcode::Copy,
       R"({"from":"f","to":"g"})", "not_found", "f was not found", FileStep::Space, "g"},
      {"making a folder", FileStep::MakeFolder, "d", EACCES, Via::Request, Opcode::Mkdir, R"({"path":"d"})", "denied",
       "d: permission denied"},
      {"making a folder's copy", FileStep::MakeFolder, "g", EIO, Via::Request, Opcode::Copy, R"({"from":"f","to":"g"})",
       "io", "io: Input/output error"},
      // A folder's copy is made at once and filled; what it reached stays, but no half-written file.
      {"creating a file inside a folder's copy", FileStep::Create, "x.txt", EIO, Via::Request, Opcode::Copy,
       R"({"from":"f","to":"g"})", "io", "io: Input/output error", FileStep::Space, "g"},
      {"removing a file", FileStep::Remove, "a.txt", EBUSY, Via::Request, Opcode::Remove, R"({"path":"a.txt"})", "denied",
       "a.txt is open in another program on the host. Close it there and try again."},
      {"removing a folder", FileStep::Remove, "f", EIO, Via::Request, Opcode::Remove,
       R"({"path":"f","recursive":true})", "io", "io: Input/output error"},
      {"a rename's move", FileStep::Move, "c.txt", EIO, Via::Request, Opcode::Rename, R"({"from":"a.txt","to":"c.txt"})",
       "io", "io: Input/output error"},
      {"a copy's move into place", FileStep::Move, "b.txt", EIO, Via::Request, Opcode::Copy,
       R"({"from":"a.txt","to":"b.txt"})", "io", "io: Input/output error"},
      {"writing a copy", FileStep::Write, "", ENOSPC, Via::Request, Opcode::Copy, R"({"from":"a.txt","to":"b.txt"})",
       "denied", fmt::format(fmt::runtime(drive_full), "a.txt")},
      {"writing a chunk", FileStep::Write, "", ENOSPC, Via::Chunk, Opcode::Ping, "", "denied",
       fmt::format(fmt::runtime(drive_full), "new.bin")},
      {"a chunk that fails and is not cut back", FileStep::Write, "", EIO, Via::Chunk, Opcode::Ping, "", "io",
       "io: Input/output error", FileStep::Truncate},
      {"the commit's sync", FileStep::Sync, "", EIO, Via::Commit, Opcode::Ping, "", "io", "io: Input/output error"},
      {"the commit's move", FileStep::Move, "new.bin", EIO, Via::Commit, Opcode::Ping, "", "io", "io: Input/output error"},
      // The resume hashes again what the temporary file holds; the upload stays as it was.
      {"reading a resumed upload's temporary file", FileStep::Read, "", EIO, Via::Resume, Opcode::Ping, "", "io",
       "io: Input/output error"},
      // A batch answers, its stream (uncompressed) telling of the file that did not read.
      {"reading a batch's file", FileStep::Read, "", EIO, Via::Request, Opcode::ReadBatch,
       R"({"paths":["a.txt"],"accept_compression":false})", "",
       std::string("PLLX\x01\0\0\0\0\0\0\0"                             // the header
                   "\x03\x05\0a.txt\0\0\0\0\0\0\0\0\x12\0Input/output error"  // the failure
                   "\0",                                                        // the end
                   12 + 1 + 2 + 5 + 8 + 2 + 18 + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyHost h;
    std::string upload;
    if (c.via != Via::Request) upload = h.begun("new.bin", "abcdefgh");
    const auto before = everything_in(h.vault);
    int failed = 0;
    Reply reply;
    {
      auto injected = h.drive->inject([&](FileStep step, std::string_view name) {
        if (step == c.also) return EIO;
        // A listing's reads are told by the folder's path.
        const bool named = name == c.name || (step == FileStep::ListRead && name.ends_with("/" + std::string(c.name)));
        if (step != c.step || (!c.name.empty() && !named)) return 0;
        ++failed;
        return c.number;
      });
      if (c.via == Via::Request) reply = h.phone->call(c.kind, c.body);
      if (c.via == Via::Chunk) reply = h.phone->call(Opcode::WriteChunk, chunk_body(upload, 3, "defgh"));
      if (c.via == Via::Commit) {
        ASSERT_TRUE(h.phone->call(Opcode::WriteChunk, chunk_body(upload, 3, "defgh")).ok());
        reply = h.commit(upload, "abcdefgh");
      }
      if (c.via == Via::Resume)
        reply = h.phone->call(Opcode::WriteBegin, fmt::format(R"({{"path":"new.bin","size":8,"resume":"{}"}})", upload));
    }
    EXPECT_GE(failed, 1);
    if (c.code.empty()) {
      EXPECT_TRUE(reply.ok()) << reply.body;
      EXPECT_EQ(reply.body, c.message);
    } else {
      expect_error(reply, c.code, c.message);
    }
    ASSERT_TRUE(h.phone->call(Opcode::Ping).ok()) << "the connection went on";
    auto after = everything_in(h.vault);
    if (c.via == Via::Chunk) {
      // The temporary file as the count says, or longer only by bytes the next chunk writes over;
      // the chunk sent again commits whole.
      ASSERT_TRUE(h.phone->call(Opcode::WriteChunk, chunk_body(upload, 3, "defgh")).ok());
      ASSERT_TRUE(h.commit(upload, "abcdefgh").ok());
      EXPECT_EQ(read_file(h.vault / "new.bin"), "abcdefgh");
      fs::remove(h.vault / "new.bin");
      after = everything_in(h.vault);
      auto expected = before;
      std::erase_if(expected, [](const auto& item) { return item.first.starts_with(".pellix-"); });
      EXPECT_EQ(after, expected);
      continue;
    }
    // After a failed commit neither the file nor its temporary file: the upload is over.
    auto expected = before;
    if (c.via == Via::Commit) std::erase_if(expected, [](const auto& item) { return item.first.starts_with(".pellix-"); });
    if (!c.left.empty()) expected[c.left] = "/";
    EXPECT_EQ(after, expected);
  }
}

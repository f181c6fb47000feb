/*
 * Turns the JSON body of a device's request into a typed value, or into an error to answer with.
 * body_text views the received bytes as text, and json::read matches that text against the field
 * list that the record's json_record gives. parse_request_body passes a failure on to its caller,
 * while parse_request_body_or_default swallows it and yields a default record. The records are
 * plain values with no shared state, and they check only shape and type: limits, paths and tokens
 * are left to the code that acts on them.
 */
#pragma once
// The request records of the device protocol: one record per kind that carries a JSON body, each
// read in one pass by parse_request_body, in object form or as an array of its values in declared
// order. A record's key list below is its whole contract: the key texts, the declared order (array
// positions, the first missing key reported), which keys are required and every default.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/stars.h"
#include "pellix/json/json.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

// ---- Greeting, pairing and sign-in ----

struct HelloRequest {
  // The key is required, so a 0 in a parsed record was sent by the device; the initialiser shows
  // only in a record built without parsing.
  std::uint16_t protocol = 0;
  std::string device_name;
  std::string device_id;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // The order of the fields is part of the wire format: [1,"tv","abc"] reads as protocol 1,
    // device_name "tv" and device_id "abc". Each pointer ties a key to its member, so a member can
    // be renamed in C++ without changing the key text.
    return record("HelloRequest", field("protocol", &HelloRequest::protocol),
                  field("device_name", &HelloRequest::device_name),
                  field("device_id", &HelloRequest::device_id, Defaulted));
  }
  friend bool operator==(const HelloRequest&, const HelloRequest&) = default;
};

struct PairBeginRequest {
  std::string client_nonce;  // kept as sent; read as hex only by the proof check
  std::string device_name;
  // Left out and sent as "" look the same here, since the member is a plain string and not an
  // optional.
  std::string device_id;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // Unlike in HelloRequest, device_name may be left out here, so code that uses it must be ready
    // for an empty name.
    return record("PairBeginRequest", field("client_nonce", &PairBeginRequest::client_nonce),
                  field("device_name", &PairBeginRequest::device_name, Defaulted),
                  field("device_id", &PairBeginRequest::device_id, Defaulted));
  }
  friend bool operator==(const PairBeginRequest&, const PairBeginRequest&) = default;
};

struct PairFinishRequest {
  std::string request;
  // Optional, so that a request without a proof stays distinct from one whose proof is an empty
  // string; test for presence before reading it.
  std::optional<std::string> proof;
  std::string device_name;  // read, never used: PairBegin fixed the name

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("PairFinishRequest", field("request", &PairFinishRequest::request),
                  field("proof", &PairFinishRequest::proof, Defaulted),
                  field("device_name", &PairFinishRequest::device_name, Defaulted));
  }
  friend bool operator==(const PairFinishRequest&, const PairFinishRequest&) = default;
};

struct AuthRequest {
  std::string token;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("AuthRequest", field("token", &AuthRequest::token));
  }
  friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

// ---- Files ----

struct ListRequest {
  std::string path;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ListRequest", field("path", &ListRequest::path));
  }
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct StatRequest {
  std::string path;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("StatRequest", field("path", &StatRequest::path));
  }
  friend bool operator==(const StatRequest&, const StatRequest&) = default;
};

struct ReadRequest {
  std::string path;
  // Offset and length are each read as a full u64 and not checked against each other, so their sum
  // can wrap: offset 18446744073709551615 with length 2 adds up to 1. Compare by subtraction
  // instead of adding them first.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // any u64 here; the handler refuses more than one read may carry

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ReadRequest", field("path", &ReadRequest::path), field("offset", &ReadRequest::offset),
                  field("length", &ReadRequest::length));
  }
  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

struct BatchRequest {
  // An empty list is a valid value of this type, and repeated paths are kept as sent, in the order
  // sent.
  std::vector<std::string> paths;
  // The one flag here that starts as true: a device that leaves the key out accepts compression,
  // and has to send false to decline it.
  bool accept_compression = true;
  // None means the device stated no preference, which is not the same as a level of 0; the type is
  // signed, so negative levels fit too.
  std::optional<std::int32_t> preferred_level;  // clamped by the archive stream, not here

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("BatchRequest", field("paths", &BatchRequest::paths),
                  field("accept_compression", &BatchRequest::accept_compression, Defaulted),
                  field("preferred_level", &BatchRequest::preferred_level, Defaulted));
  }
  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

struct WriteBeginRequest {
  std::string path;
  std::uint64_t size = 0;
  // A device has to ask for overwriting explicitly; leaving the key out reads as false.
  bool overwrite = false;
  std::optional<std::string> resume;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("WriteBeginRequest", field("path", &WriteBeginRequest::path),
                  field("size", &WriteBeginRequest::size),
                  field("overwrite", &WriteBeginRequest::overwrite, Defaulted),
                  field("resume", &WriteBeginRequest::resume, Defaulted));
  }
  friend bool operator==(const WriteBeginRequest&, const WriteBeginRequest&) = default;
};

// `mtime` may be left out of an object, but an array must hold it (null for none).
struct WriteCommitRequest {
  std::string upload;
  // Kept as the text that was sent; neither its length nor its digits are checked while reading.
  std::string blake3;
  std::optional<std::int64_t> mtime;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // mtime is not marked Defaulted, and that is what makes an array hold it:
    // {"upload":"u","blake3":"h"} reads with no mtime, ["u","h"] is refused and ["u","h",null] is
    // accepted. Adding the mark would change which bodies are taken.
    return record("WriteCommitRequest", field("upload", &WriteCommitRequest::upload),
                  field("blake3", &WriteCommitRequest::blake3), field("mtime", &WriteCommitRequest::mtime));
  }
  friend bool operator==(const WriteCommitRequest&, const WriteCommitRequest&) = default;
};

struct WriteAbortRequest {
  std::string upload;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("WriteAbortRequest", field("upload", &WriteAbortRequest::upload));
  }
  friend bool operator==(const WriteAbortRequest&, const WriteAbortRequest&) = default;
};

struct MkdirRequest {
  std::string path;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("MkdirRequest", field("path", &MkdirRequest::path));
  }
  friend bool operator==(const MkdirRequest&, const MkdirRequest&) = default;
};

struct RenameRequest {
  std::string from;
  std::string to;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // Both fields are strings, so swapping them here would still compile and still read arrays,
    // but ["a","b"] would then rename b to a.
    return record("RenameRequest", field("from", &RenameRequest::from), field("to", &RenameRequest::to));
  }
  friend bool operator==(const RenameRequest&, const RenameRequest&) = default;
};

struct RemoveRequest {
  std::string path;
  // Left out means false, so a device has to ask for a recursive removal in so many words.
  bool recursive = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("RemoveRequest", field("path", &RemoveRequest::path),
                  field("recursive", &RemoveRequest::recursive, Defaulted));
  }
  friend bool operator==(const RemoveRequest&, const RemoveRequest&) = default;
};

struct CopyRequest {
  std::string from;
  std::string to;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // Source first, then target, as in RenameRequest; in array form only the position tells the
    // two apart.
    return record("CopyRequest", field("from", &CopyRequest::from), field("to", &CopyRequest::to));
  }
  friend bool operator==(const CopyRequest&, const CopyRequest&) = default;
};

// ---- Library, media and the change feed ----

// Any object (every key skipped) or the empty array.
struct WatchRequest {
  // With no fields there is nothing to bring into scope, so the name is qualified here instead of
  // using the namespace.
  static constexpr auto json_record() { return pellix::json::record("WatchRequest"); }
  friend bool operator==(const WatchRequest&, const WatchRequest&) = default;
};

struct LibraryRequest {
  // A device that leaves the key out is indistinguishable from one that sends 0.
  std::uint64_t known_revision = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("LibraryRequest", field("known_revision", &LibraryRequest::known_revision, Defaulted));
  }
  friend bool operator==(const LibraryRequest&, const LibraryRequest&) = default;
};

// The one camel-case revision key of the protocol.
struct CollectionsRequest {
  std::uint64_t knownRevision = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("CollectionsRequest", field("knownRevision", &CollectionsRequest::knownRevision, Defaulted));
  }
  friend bool operator==(const CollectionsRequest&, const CollectionsRequest&) = default;
};

struct ArtRequest {
  std::string id;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ArtRequest", field("id", &ArtRequest::id));
  }
  friend bool operator==(const ArtRequest&, const ArtRequest&) = default;
};

// The body of a Progress request: either part, both or neither.
struct ProgressRequest {
  // The two parts are independent, so a handler must test each one; an else between them would
  // lose the second part when both are sent.
  std::optional<Watched> update;
  std::optional<std::string> forget;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProgressRequest", field("update", &ProgressRequest::update, Defaulted),
                  field("forget", &ProgressRequest::forget, Defaulted));
  }
};

struct ThumbnailRequest {
  std::string path;
  // 0 stands both for a size left out and for a 0 that was sent, so the code that uses it has to
  // give 0 a meaning before scaling anything by it.
  std::uint32_t size = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ThumbnailRequest", field("path", &ThumbnailRequest::path),
                  field("size", &ThumbnailRequest::size, Defaulted));
  }
  friend bool operator==(const ThumbnailRequest&, const ThumbnailRequest&) = default;
};

struct StarsRequest {
  // An empty list is not none: {"set":[]} holds a list of zero stars, while {} holds no list. Test
  // the optional itself, not whether the list is empty.
  std::optional<std::vector<Star>> set;  // none only reads the list

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("StarsRequest", field("set", &StarsRequest::set, Defaulted));
  }
  // Compares the stars one by one in order, so the same stars in another order are unequal; it
  // relies on Star having its own equality.
  friend bool operator==(const StarsRequest&, const StarsRequest&) = default;
};

struct SubtitlesRequest {
  std::string path;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SubtitlesRequest", field("path", &SubtitlesRequest::path));
  }
  friend bool operator==(const SubtitlesRequest&, const SubtitlesRequest&) = default;
};

struct ConvertRequest {
  std::string path;
  // Any double the reader takes, negative ones included; a range check belongs to the user of the
  // value.
  double start = 0;
  bool check = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ConvertRequest", field("path", &ConvertRequest::path),
                  field("start", &ConvertRequest::start, Defaulted), field("check", &ConvertRequest::check, Defaulted));
  }
  friend bool operator==(const ConvertRequest&, const ConvertRequest&) = default;
};

// ---- Profiles ----

struct ProfileCreateRequest {
  std::string name;
  std::string pin;
  // The type bounds this to 0 through 255, and a color left out is the same as 0.
  std::uint8_t color = 0;
  bool remember = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // name and pin are required, but that only means the keys must be there: an empty string still
    // satisfies the type.
    return record("ProfileCreateRequest", field("name", &ProfileCreateRequest::name),
                  field("pin", &ProfileCreateRequest::pin), field("color", &ProfileCreateRequest::color, Defaulted),
                  field("remember", &ProfileCreateRequest::remember, Defaulted));
  }
  friend bool operator==(const ProfileCreateRequest&, const ProfileCreateRequest&) = default;
};

struct ProfileSignInRequest {
  std::string id;
  std::string pin;
  bool remember = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProfileSignInRequest", field("id", &ProfileSignInRequest::id),
                  field("pin", &ProfileSignInRequest::pin),
                  field("remember", &ProfileSignInRequest::remember, Defaulted));
  }
  friend bool operator==(const ProfileSignInRequest&, const ProfileSignInRequest&) = default;
};

struct ProfileUseRequest {
  // A token sent as "" is still a token and does not count as none, so check for presence and not
  // for emptiness.
  std::optional<std::string> token;  // none: stop using a profile

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProfileUseRequest", field("token", &ProfileUseRequest::token, Defaulted));
  }
  friend bool operator==(const ProfileUseRequest&, const ProfileUseRequest&) = default;
};

struct ProfileSignOutRequest {
  std::string token;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProfileSignOutRequest", field("token", &ProfileSignOutRequest::token));
  }
  friend bool operator==(const ProfileSignOutRequest&, const ProfileSignOutRequest&) = default;
};

// ---- Reading a body ----

inline std::string_view body_text(net::ByteView body) {
  // Copies nothing: the view is valid only as long as the bytes behind `body`. The size goes along
  // because the body need not end in a zero byte, and an empty body gives an empty view.
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// The whole body as one record; a fault is BadRequest "request did not parse: {fault} at line {} column {}".
template <class T>
std::expected<T, HostError> parse_request_body(net::ByteView body) {
  // The records keep text in std::string and not in views, so their text members stay valid after
  // the body's buffer is reused.
  auto read = json::read<T>(body_text(body));
  if (!read) return std::unexpected(HostError::bad_request("request did not parse: " + read.error().message()));
  // Moves the record out of the local result; returning *read without the move would copy its
  // strings and lists.
  return std::move(*read);
}

// For the kinds that never refuse their body: a body that does not read is the record with every
// key left out.
template <class T>
T parse_request_body_or_default(net::ByteView body) {
  auto read = json::read<T>(body_text(body));
  // The error is dropped, so the caller cannot tell a broken body from an empty object. The
  // cut-off body {"known_revision":7 read as a LibraryRequest gives revision 0, not 7. For a
  // record with required keys this would yield empty values without any complaint, so use it only
  // where the defaults make a valid request.
  return read ? std::move(*read) : T{};
}

}  // namespace pellix::host

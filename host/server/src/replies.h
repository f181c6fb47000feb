/*
 * Plain structs that callers fill in and the JSON library writes out. Each one describes itself
 * through a static json_record(), which pairs a key with a pointer to the member holding its
 * value, so the written form is set in that one place and no struct has writing code of its own.
 * Change is the exception: its keys depend on its kind, so a Codec specialization at the end
 * writes it by hand, and ChangeNotice reaches that codec through its one field. Nothing here keeps
 * state or checks the values it is given.
 */
#pragma once
// The reply records of the device protocol and the pushed change notice, each written as compact JSON
// with its keys in declared order. The media records inside them travel in their stored form.
//
// ListReply and StatReply are declared beside DirEntry with the file jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/config.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/profiles.h"
#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/stars_store.h"
#include "pellix/host/vault/watch.h"
#include "pellix/json/json.h"

namespace pellix::host {

// The protocol number this host answers Hello with.
inline constexpr std::uint16_t protocol_version = 3;

struct HelloReply {
  std::uint16_t protocol = protocol_version;
  std::string vault;
  std::string host_id;
  // True by default, unlike the other flags in these records: a reply whose sender never sets it
  // says that pairing is open.
  bool pairing_open = true;
  std::string host_name;

  // Works on member pointers, so it needs no HelloReply object. The key strings are what the
  // device sees: a member can be renamed freely, but changing a string or the order of the fields
  // changes the JSON. The using directive stays inside the function to keep the JSON names out of
  // pellix::host for whoever includes this header.
  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("HelloReply", field("protocol", &HelloReply::protocol), field("vault", &HelloReply::vault),
                  field("host_id", &HelloReply::host_id), field("pairing_open", &HelloReply::pairing_open),
                  field("host_name", &HelloReply::host_name));
  }
};

struct PairBeginReply {
  std::string server_nonce;
  std::string request;
  bool requires_pin = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("PairBeginReply", field("server_nonce", &PairBeginReply::server_nonce),
                  field("request", &PairBeginReply::request), field("requires_pin", &PairBeginReply::requires_pin));
  }
};

struct PairFinishReply {
  std::string token;
  std::string vault;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("PairFinishReply", field("token", &PairFinishReply::token), field("vault", &PairFinishReply::vault));
  }
};

struct AuthReply {
  std::string vault;
  std::string device_name;
  bool writable = false;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("AuthReply", field("vault", &AuthReply::vault), field("device_name", &AuthReply::device_name),
                  field("writable", &AuthReply::writable));
  }
};

struct SpaceReply {
  std::uint64_t free = 0;
  std::uint64_t total = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SpaceReply", field("free", &SpaceReply::free), field("total", &SpaceReply::total));
  }
};

struct WriteBeginReply {
  std::string upload;  // 32 lower-case hex digits
  std::uint64_t offset = 0;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("WriteBeginReply", field("upload", &WriteBeginReply::upload),
                  field("offset", &WriteBeginReply::offset));
  }
};

struct LibraryReply {
  std::uint64_t revision = 0;
  bool enabled = false;
  bool scanning = false;
  std::optional<std::vector<LibraryItem>> items;  // left out when the device has this revision
  // Not optional, so the sections are sent even when the items are left out.
  Sections sections;

  static constexpr auto json_record() {
    using namespace pellix::json;
    // OmitAbsent drops the key when the optional is empty, while an empty list inside it is still
    // a value and keeps its key. With revision 7 and no items set, the object has revision,
    // enabled, scanning and sections but no "items"; a library that holds nothing must therefore
    // set an empty vector, or the device takes it for unchanged.
    return record("LibraryReply", field("revision", &LibraryReply::revision), field("enabled", &LibraryReply::enabled),
                  field("scanning", &LibraryReply::scanning), field("items", &LibraryReply::items, OmitAbsent),
                  field("sections", &LibraryReply::sections));
  }
};

struct CollectionsReply {
  std::uint64_t revision = 0;
  bool scanning = false;
  std::optional<Collections> collections;  // left out when the device has this revision

  static constexpr auto json_record() {
    using namespace pellix::json;
    // As with the library's items, an absent value loses its key here, while revision and scanning
    // are written each time.
    return record("CollectionsReply", field("revision", &CollectionsReply::revision),
                  field("scanning", &CollectionsReply::scanning),
                  field("collections", &CollectionsReply::collections, OmitAbsent));
  }
};

struct ProgressReply {
  std::vector<Watched> entries;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProgressReply", field("entries", &ProgressReply::entries));
  }
};

struct ProfilesReply {
  std::vector<ProfileView> profiles;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ProfilesReply", field("profiles", &ProfilesReply::profiles));
  }
};

struct SignInReply {
  ProfileView profile;
  std::string token;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SignInReply", field("profile", &SignInReply::profile), field("token", &SignInReply::token));
  }
};

struct ProfileUseReply {
  std::optional<ProfileView> profile;  // null when the connection uses no profile

  static constexpr auto json_record() {
    using namespace pellix::json;
    // No OmitAbsent here, so the key stays and an empty optional becomes null.
    return record("ProfileUseReply", field("profile", &ProfileUseReply::profile));
  }
};

struct StarsReply {
  std::vector<Star> stars;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("StarsReply", field("stars", &StarsReply::stars));
  }
};

struct SubtitlesReply {
  std::vector<SubtitleTrack> tracks;
  std::vector<SubtitleTrack> others;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("SubtitlesReply", field("tracks", &SubtitlesReply::tracks),
                  field("others", &SubtitlesReply::others));
  }
};

struct ConvertReply {
  std::string by;                 // the route's display name
  std::optional<double> duration;  // seconds; left out when unknown, null when not finite

  static constexpr auto json_record() {
    using namespace pellix::json;
    // OmitAbsent looks only at whether the optional holds a value: a NaN held in it still gets its
    // key.
    return record("ConvertReply", field("by", &ConvertReply::by),
                  field("duration", &ConvertReply::duration, OmitAbsent));
  }
};

// The body of one frame of the change feed.
struct ChangeNotice {
  // Nests the tagged object under its own key, as in {"change":{"kind":"removed","path":"a.mkv"}}.
  Change change;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("ChangeNotice", field("change", &ChangeNotice::change));
  }
};

}  // namespace pellix::host

// A change is an object tagged by `kind`, written first; the tags without data carry nothing else.
template <>
struct pellix::json::Codec<pellix::host::Change> {
  // Writes one whole object, so the caller must be at a place where a value may stand. The
  // specialization has to be declared before anything instantiates the codec for Change, which is
  // why it belongs in this header beside ChangeNotice.
  static void write(Writer& w, const pellix::host::Change& c) {
    using K = pellix::host::Change::Kind;
    w.begin_object();
    w.key("kind");
    // There is no default case: a Kind added later needs its tag here, or the key just written is
    // left without a value.
    switch (c.kind) {
      case K::Created: w.string("created"); break;
      case K::Removed: w.string("removed"); break;
      case K::Modified: w.string("modified"); break;
      case K::Renamed: w.string("renamed"); break;
      case K::Resynchronise: w.string("resynchronise"); break;
      case K::LibraryChanged: w.string("library_changed"); break;
    }
    // The data follows the tag and uses only the members that belong to the kind. A rename from a
    // to b gives {"kind":"renamed","from":"a","to":"b"}, and whatever its path holds is not sent.
    switch (c.kind) {
      case K::Created:
      case K::Removed:
      case K::Modified:
        w.key("path");
        w.string(c.path);
        break;
      case K::Renamed:
        w.key("from");
        w.string(c.from);
        w.key("to");
        w.string(c.to);
        break;
      case K::Resynchronise:
      case K::LibraryChanged: break;
    }
    w.end_object();
  }
};

// Request bodies read into their records, and the exact text of every reply and dashboard record.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "pellix/host/server/connection.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/server/requests.h"
#include "pellix/host/server/ui.h"

using namespace pellix::host;
using pellix::json::write;

namespace {

// Holds the JSON texts that pass between host, devices and dashboard to exact strings. Request
// bodies go through the bytes helper into parse_request_body, and the tests compare either the
// record that comes out or the fault text with its line and column. Replies and dashboard records
// go the other way: a record is filled in by hand, written out and compared with literal text, so
// a renamed key, a changed order or a null in place of a left-out key fails a test. Further tests
// hold the wire code of host errors and the failure line that goes to the log.
pellix::net::ByteView bytes(std::string_view text) { return pellix::net::as_bytes(text); }

// "ok" for an accepted body, else the message a device would receive.
template <class T>
std::string outcome(std::string_view body) {
  auto read = parse_request_body<T>(bytes(body));
  // The parsed record is dropped here, so a case expecting "ok" shows acceptance and nothing about
  // the values; DefaultsAndValues below looks at those.
  return read ? "ok" : read.error().text();
}

// One row of the fault table. The views point into string literals, which outlive the table, so no
// text needs to be owned.
struct BodyCase {
  // The type's name as text, used to tell in a failed check which row it was.
  const char* record;
  // Holds an outcome<T> for the row's own T. Erasing the type this way lets rows for different
  // request records share one array.
  std::function<std::string(std::string_view)> read;
  std::string_view body;
  std::string_view expected;  // "ok", or the text after "request did not parse: "
};

// T is used twice: as text for the row's label and as the template argument that picks the parser.
// The preprocessor splits arguments at commas outside parentheses and quotes, so a type with a
// bare comma in its name would need an alias first.
#define CASE(T, body, expected) BodyCase{#T, outcome<T>, body, expected}

}  // namespace

TEST(RequestBodies, FaultTexts) {
  // Rows of note: a null given to an optional field still counts as that field seen, so a second
  // "proof" is a duplicate, while a null "id" fails on its type before the second "id" is reached.
  // Numbers are held to the field's width, with 65535 accepted and 65536 refused for a u16. Arrays
  // fill fields by position, and a short one passes if the rest have defaults: ["p",1] does for
  // WriteBeginRequest, ["p"] does not. An array may need an element that an object may omit, as
  // WriteCommitRequest shows.
  const BodyCase cases[] = {
      CASE(ArtRequest, "", "EOF while parsing a value at line 1 column 0"),
      CASE(ArtRequest, "  \t\r\n ", "EOF while parsing a value at line 2 column 1"),
      CASE(ArtRequest, "5", "invalid type: integer `5`, expected struct ArtRequest at line 1 column 1"),
      CASE(ArtRequest, R"("a")", R"(invalid type: string "a", expected struct ArtRequest at line 1 column 3)"),
      CASE(ArtRequest, R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"),
      CASE(ArtRequest, R"({"id":null,"id":"a"})", "invalid type: null, expected a string at line 1 column 10"),
      CASE(PairFinishRequest, R"({"request":"r","proof":null,"proof":"p"})", "duplicate field `proof` at line 1 column 35"),
      CASE(ArtRequest, "{}", "missing field `id` at line 1 column 2"),
      CASE(ArtRequest, R"({"ID":"a"})", "missing field `id` at line 1 column 10"),
      CASE(ArtRequest, "[]", "invalid length 0, expected struct ArtRequest with 1 element at line 1 column 2"),
      CASE(ArtRequest, R"(["a","b"])", "trailing characters at line 1 column 6"),
      CASE(ArtRequest, R"(["a",])", "trailing comma at line 1 column 6"),
      CASE(ArtRequest, R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"),
      CASE(ArtRequest, R"({"id":"a"} {})", "trailing characters at line 1 column 12"),
      CASE(ArtRequest, "\xEF\xBB\xBF{\"id\":\"a\"}", "expected value at line 1 column 1"),
      CASE(ArtRequest, R"({"id":"","more":{"deep":[[[1,{"x":null}]]]},"more":1})", "ok"),
      CASE(ArtRequest, " \n{\"id\":\"a-b\"}\r\n\t", "ok"),
      CASE(ArtRequest, R"(["x"])", "ok"),
      CASE(ThumbnailRequest, R"({"path":"a","size":320})", "ok"),
      CASE(ThumbnailRequest, R"({"path":"a","size":320.0})", "invalid type: floating point `320.0`, expected u32 at line 1 column 24"),
      CASE(ThumbnailRequest, R"({"path":"a","size":3.2e2})", "invalid type: floating point `320.0`, expected u32 at line 1 column 24"),
      CASE(ThumbnailRequest, R"({"path":"a","size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"),
      CASE(ThumbnailRequest, R"({"path":"a","size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"),
      CASE(ThumbnailRequest, R"({"path":"a","size":"320"})", R"(invalid type: string "320", expected u32 at line 1 column 24)"),
      CASE(HelloRequest, "{}", "missing field `protocol` at line 1 column 2"),
      CASE(HelloRequest, R"({"protocol":3})", "missing field `device_name` at line 1 column 14"),
      CASE(HelloRequest, R"({"protocol":65535,"device_name":"a"})", "ok"),
      CASE(HelloRequest, R"({"protocol":65536,"device_name":"a"})", "invalid value: integer `65536`, expected u16 at line 1 column 17"),
      CASE(HelloRequest, R"([3])", "invalid length 1, expected struct HelloRequest with 3 elements at line 1 column 3"),
      CASE(PairBeginRequest, R"({"device_name":"a","device_id":"b"})", "missing field `client_nonce` at line 1 column 35"),
      CASE(PairBeginRequest, R"(["not hex"])", "ok"),
      CASE(PairBeginRequest, "[]", "invalid length 0, expected struct PairBeginRequest with 3 elements at line 1 column 2"),
      CASE(PairFinishRequest, R"({"request":"r","proof":null})", "ok"),
      CASE(PairFinishRequest, R"({"proof":"p","device_name":"a"})", "missing field `request` at line 1 column 31"),
      CASE(PairFinishRequest, R"({"request":"r","device_name":null})", "invalid type: null, expected a string at line 1 column 33"),
      CASE(WriteCommitRequest, R"(["u","h"])", "invalid length 2, expected struct WriteCommitRequest with 3 elements at line 1 column 9"),
      CASE(WriteCommitRequest, R"(["u","h",null])", "ok"),
      CASE(WriteCommitRequest, R"({"upload":"u","blake3":"h"})", "ok"),
      CASE(WriteBeginRequest, R"(["p",1])", "ok"),
      CASE(WriteBeginRequest, R"(["p"])", "invalid length 1, expected struct WriteBeginRequest with 4 elements at line 1 column 5"),
      CASE(RemoveRequest, R"({"path":"p","recursive":null})", "invalid type: null, expected a boolean at line 1 column 28"),
      CASE(ReadRequest, R"({"path":"p","offset":0,"length":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 35"),
      CASE(ListRequest, R"({"path":"a","path":"a"})", "duplicate field `path` at line 1 column 18"),
      CASE(BatchRequest, R"({"paths":[1]})", "invalid type: integer `1`, expected a string at line 1 column 11"),
      CASE(BatchRequest, R"({"paths":"a"})", R"(invalid type: string "a", expected a sequence at line 1 column 12)"),
      CASE(WatchRequest, R"({"a":[1,{"b":2}],"a":3})", "ok"),
      CASE(WatchRequest, "[]", "ok"),
      CASE(WatchRequest, "[1]", "trailing characters at line 1 column 2"),
      CASE(ProfileCreateRequest, R"({"name":"a","pin":"1234","color":255})", "ok"),
      CASE(ProfileCreateRequest, R"({"name":"a","pin":"1234","color":256})", "invalid value: integer `256`, expected u8 at line 1 column 36"),
      CASE(ProfileCreateRequest, R"({"name":"a","pin":"1234","color":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 35"),
      CASE(ProfileCreateRequest, R"(["a"])", "invalid length 1, expected struct ProfileCreateRequest with 4 elements at line 1 column 5"),
      CASE(ProfileSignInRequest, R"({"id":"a","pin":1234})", "invalid type: integer `1234`, expected a string at line 1 column 20"),
      CASE(ConvertRequest, R"({"path":"a","check":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 26)"),
      CASE(SubtitlesRequest, "[]", "invalid length 0, expected struct SubtitlesRequest with 1 element at line 1 column 2"),
  };
  for (const auto& c : cases) {
    std::string expected(c.expected);
    // The prefix is the same for every fault, so the table leaves it out and it is put back here;
    // "ok" is not a fault text and stays bare.
    if (expected != "ok") expected = "request did not parse: " + expected;
    EXPECT_EQ(c.read(c.body), expected) << c.record << " " << c.body;
  }
}

// Covers what the "ok" rows above cannot show: which value a field has when the body leaves it
// out, and which spelling of a key is read.
TEST(RequestBodies, DefaultsAndValues) {
  auto batch = parse_request_body<BatchRequest>(bytes(R"({"paths":[],"preferred_level":-3})"));
  // Asserted rather than expected, because the lines below dereference the result.
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->accept_compression);
  EXPECT_EQ(batch->preferred_level, -3);
  // A whole number is accepted for a floating-point field, unlike the reverse: 320.0 for a u32 is
  // refused in the table above.
  EXPECT_EQ(parse_request_body<ConvertRequest>(bytes(R"({"path":"a","start":90})"))->start, 90.0);
  auto convert = parse_request_body<ConvertRequest>(bytes(R"(["a"])"));
  EXPECT_EQ(convert->start, 0.0);
  EXPECT_FALSE(convert->check);
  // The two records spell the same idea differently on the wire. A key in the other's spelling is
  // an unknown key, which is skipped without a fault, so the revision stays 0 instead of becoming
  // 5. Making the spellings alike would change what devices have to send.
  EXPECT_EQ(parse_request_body<LibraryRequest>(bytes(R"({"knownRevision":5})"))->known_revision, 0u);
  EXPECT_EQ(parse_request_body<CollectionsRequest>(bytes(R"({"known_revision":5})"))->knownRevision, 0u);
  // By position the key's spelling plays no part, so the 7 arrives.
  EXPECT_EQ(parse_request_body<LibraryRequest>(bytes("[7]"))->known_revision, 7u);
  EXPECT_EQ(parse_request_body<PairBeginRequest>(bytes(R"({"client_nonce":"n"})")),
            (PairBeginRequest{"n", "", ""}));
  auto finish = parse_request_body<PairFinishRequest>(bytes(R"({"request":"r"})"));
  // An absent proof is nullopt, while an absent device name is an empty string; the two kinds of
  // absence must not be mixed up when comparing.
  EXPECT_EQ(finish, (PairFinishRequest{"r", std::nullopt, ""}));
}

// parse_request_body_or_default gives no error to its caller: a body that does not parse yields
// the same record as one with nothing in it. The checks below therefore also use outcome, which
// goes through the strict parser, to see why a body was lost.
TEST(RequestBodies, TheSixLenientKindsTakeTheirDefaults) {
  // A fault anywhere, a nested record's included, loses the whole body.
  EXPECT_EQ(parse_request_body_or_default<LibraryRequest>(bytes("not json")).known_revision, 0u);
  EXPECT_EQ(parse_request_body_or_default<CollectionsRequest>(bytes("")).knownRevision, 0u);
  // The update is well formed on its own; the number given for "forget" is the fault, and it takes
  // the update with it.
  auto progress = parse_request_body_or_default<ProgressRequest>(bytes(R"({"update":{"path":"a","fraction":0.5,"updatedAt":1},"forget":3})"));
  EXPECT_FALSE(progress.update);
  EXPECT_FALSE(progress.forget);
  // A nested record may be given as an array too, and its fields are then filled by position just
  // as at the top level.
  auto both = parse_request_body_or_default<ProgressRequest>(bytes(R"({"update":["a",2,1,2,5],"forget":"b"})"));
  ASSERT_TRUE(both.update);
  EXPECT_EQ(both.update->fraction.value(), 2.0);  // clamped when stored, not here
  EXPECT_EQ(both.forget, "b");
  // Three elements are given, yet the text says length 4. The fourth element has a default, so
  // reading gets past it and stops at the fifth, which is required; the number is how far reading
  // got, not how many elements came.
  EXPECT_EQ(outcome<ProgressRequest>(R"({"update":["a",0.5,9]})"),
            "request did not parse: invalid length 4, expected struct Watched with 5 elements at line 1 column 21");
  EXPECT_EQ(outcome<ProgressRequest>(R"({"update":{"path":"a","fraction":0.5,"updatedAt":1.5}})"),
            "request did not parse: invalid type: floating point `1.5`, expected i64 at line 1 column 52");
  auto watched = parse_request_body_or_default<ProgressRequest>(bytes(R"({"update":{"path":"a","fraction":1,"updatedAt":9}})"));
  ASSERT_TRUE(watched.update);
  EXPECT_EQ(watched.update->position.value(), 0.0);
  // The star has no "kind", so the list is lost altogether and is not kept with one star fewer.
  EXPECT_FALSE(parse_request_body_or_default<StarsRequest>(bytes(R"({"set":[{"path":"a","name":"b"}]})")).set);
  // An empty list is a value and differs from no list: it comes back as a set holding nothing,
  // whereas the null below reads as absent. Code that tests only for emptiness would confuse the
  // two.
  EXPECT_EQ(parse_request_body_or_default<StarsRequest>(bytes(R"({"set":[]})")).set, std::vector<Star>{});
  EXPECT_FALSE(parse_request_body_or_default<StarsRequest>(bytes(R"({"set":null})")).set);
  EXPECT_FALSE(parse_request_body_or_default<ProfileUseRequest>(bytes(R"({"token":null})")).token);
  EXPECT_FALSE(parse_request_body_or_default<ProfileUseRequest>(bytes("]")).token);
}

// Absent values are written in two ways, and the reader of a reply can tell them apart: some
// optional fields lose their key, as "items" and "duration" do, while others keep it with a null,
// as "profile" does.
TEST(ReplyRecords, ExactTexts) {
  LibraryReply library;
  library.revision = 7;
  EXPECT_EQ(write(library),
            R"({"revision":7,"enabled":false,"scanning":false,"sections":{"movies":true,"series":true,"videos":true,"music":true,"photos":true}})");
  // Putting an empty list in place brings the key back as [], so "nothing in it" stays distinct
  // from "not sent".
  library.items.emplace();
  EXPECT_NE(write(library).find(R"("items":[],"sections")"), std::string::npos);
  EXPECT_EQ(write(CollectionsReply{3, true, std::nullopt}), R"({"revision":3,"scanning":true})");

  ConvertReply convert{"the processor", std::nullopt};
  EXPECT_EQ(write(convert), R"({"by":"the processor"})");
  // JSON has no NaN, so a duration that is set but not a number becomes null, where an unset one
  // had no key at all.
  convert.duration = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write(convert), R"({"by":"the processor","duration":null})");
  // A whole value in a floating-point field keeps its fraction, 5400.0, so the text shows the
  // field's type.
  convert.duration = 5400;
  EXPECT_EQ(write(convert), R"({"by":"the processor","duration":5400.0})");

  EXPECT_EQ(write(ProfileUseReply{}), R"({"profile":null})");
  EXPECT_EQ(write(ProfileUseReply{ProfileView{"p1", "Ann", 2, true, -5}}),
            R"({"profile":{"id":"p1","name":"Ann","color":2,"hasPin":true,"lastUsed":-5}})");
  EXPECT_EQ(write(HelloReply{3, "Media", "ab", true, "Den"}),
            R"({"protocol":3,"vault":"Media","host_id":"ab","pairing_open":true,"host_name":"Den"})");
  EXPECT_EQ(write(PairBeginReply{"sn", "id", true}), R"({"server_nonce":"sn","request":"id","requires_pin":true})");
  EXPECT_EQ(write(AuthReply{"V", "Tab\t\"1\"\\\x01/é", false}),
            R"({"vault":"V","device_name":"Tab\t\"1\"\\\u0001/é","writable":false})");
  EXPECT_EQ(write(SpaceReply{1, 2}), R"({"free":1,"total":2})");
  EXPECT_EQ(write(WriteBeginReply{"00ff", 9}), R"({"upload":"00ff","offset":9})");
  EXPECT_EQ(write(ProgressReply{}), R"({"entries":[]})");
  EXPECT_EQ(write(StarsReply{{{"a", "A", "film"}}}), R"({"stars":[{"path":"a","name":"A","kind":"film"}]})");
  EXPECT_EQ(write(SubtitlesReply{}), R"({"tracks":[],"others":[]})");
  EXPECT_EQ(write(ProfilesReply{}), R"({"profiles":[]})");
}

TEST(ReplyRecords, ChangeNotices) {
  using K = Change::Kind;
  // Change takes its kind, path, from and to in that order. The fields a kind does not use are
  // left empty here and must leave no key in the text: a rename has no "path", and the last two
  // kinds have only "kind".
  const std::pair<Change, std::string_view> cases[] = {
      {{K::Created, "a/b", {}, {}}, R"({"change":{"kind":"created","path":"a/b"}})"},
      {{K::Removed, "a", {}, {}}, R"({"change":{"kind":"removed","path":"a"}})"},
      {{K::Modified, "a", {}, {}}, R"({"change":{"kind":"modified","path":"a"}})"},
      {{K::Renamed, {}, "x", "y"}, R"({"change":{"kind":"renamed","from":"x","to":"y"}})"},
      {{K::Resynchronise, {}, {}, {}}, R"({"change":{"kind":"resynchronise"}})"},
      {{K::LibraryChanged, {}, {}, {}}, R"({"change":{"kind":"library_changed"}})"},
  };
  for (const auto& [change, text] : cases) EXPECT_EQ(write(ChangeNotice{change}), text);
}

TEST(WireCodes, EveryHostErrorMapsOnce) {
  using pellix::net::ErrorCode;
  using pellix::net::ProtoError;
  // Several errors share a code, so a code cannot be turned back into its error: an unsafe path is
  // Denied like a plain denial, and a malformed value or a protocol fault from the network layer
  // is a BadRequest.
  const std::pair<HostError, ErrorCode> cases[] = {
      {HostError::not_found("a"), ErrorCode::NotFound},
      {HostError::denied("x"), ErrorCode::Denied},
      {HostError::exists("a"), ErrorCode::Exists},
      {HostError::not_empty("a"), ErrorCode::NotEmpty},
      {HostError::bad_request("x"), ErrorCode::BadRequest},
      {HostError::unauthenticated(), ErrorCode::Unauthenticated},
      {HostError::pairing_refused("x"), ErrorCode::PairingRefused},
      {HostError::unavailable("x"), ErrorCode::Unavailable},
      {HostError::signed_out(), ErrorCode::SignedOut},
      {HostError::io(std::make_error_code(std::errc::io_error)), ErrorCode::Io},
      {HostError::proto(ProtoError::UnsafePath{"../a: contains '..'"}), ErrorCode::Denied},
      {HostError::proto(ProtoError::Malformed{"upload id is 3 bytes, expected 16"}), ErrorCode::BadRequest},
      {HostError::net(pellix::net::NetError::Protocol{"x"}), ErrorCode::BadRequest},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(wire_code(error), code) << error.debug();
}

TEST(WireCodes, FailureLinesOfSecretKindsLeaveOutWhatTheReaderFound) {
  // Takes the error without looking for a value, so each body passed in has to be one that the
  // sign-in record refuses.
  auto refused = [](std::string_view body) { return parse_request_body<ProfileSignInRequest>(bytes(body)).error(); };
  // A PIN sent as a number would otherwise be quoted in the log by the reader's own message. Only
  // the value is replaced; the type found, the type expected and the place remain.
  EXPECT_EQ(failure_log_line(Opcode::ProfileSignIn, refused(R"({"id":"p","pin":1234})")),
            "ProfileSignIn failed: request did not parse: invalid type: integer `…`, expected a string at line 1 column 20");
  // The string with an escaped quote is accepted and the fault lies in the third element, so the
  // 1.5 is what gets masked, at characters 15 to 17.
  EXPECT_EQ(failure_log_line(Opcode::ProfileSignIn, refused(R"(["p","12\"34",1.5])")),
            "ProfileSignIn failed: request did not parse: invalid type: floating point `…`, expected a boolean at line 1 column 17");
  EXPECT_EQ(failure_log_line(Opcode::ProfileSignIn, refused(R"("9876")")),
            R"(ProfileSignIn failed: request did not parse: invalid type: string "…", expected struct ProfileSignInRequest at line 1 column 6)");
  // Other kinds keep the reader's whole text.
  EXPECT_EQ(failure_log_line(Opcode::List, parse_request_body<ListRequest>(bytes(R"("a")")).error()),
            R"(List failed: request did not parse: invalid type: string "a", expected struct ListRequest at line 1 column 3)");
  // An error that did not come from reading a body is logged with its own text, path included.
  EXPECT_EQ(failure_log_line(Opcode::Read, HostError::not_found("a/b")), "Read failed: a/b was not found");
}

// Pins the defaults of a fresh status, among them that a PIN is required, every section is on and
// the conversion limit is 1. Unlike the replies with optional keys above, unset values here, such
// as "vault" and "problem", are written as null.
TEST(DashboardRecords, HostStatusWithNothingChosen) {
  HostStatus status;
  status.hostId = "ab";
  status.hostName = "Den";
  status.port = 7742;
  EXPECT_EQ(write_host_status(status),
            R"({"hostId":"ab","hostName":"Den","port":7742,"requirePin":true,"startWithWindows":false,"vault":null,)"
            R"("addresses":[],"deviceCount":0,"library":{"enabled":false,"scanning":false,"films":0,"series":0,)"
            R"("uncertain":0,"withArt":0,"posters":false,"hasKey":false,"scannedAt":0,"videos":0,"music":0,"photos":0},)"
            R"("profiles":[],"sections":{"movies":true,"series":true,"videos":true,"music":true,"photos":true},)"
            R"("serving":false,"problem":null,"conversion":{"enabled":false,"available":false,"detected":false,)"
            R"("measured":null,"measuring":false,"byHand":null,"limit":1,"active":[]}})");
}

TEST(DashboardRecords, FilledParts) {
  HostStatus status;
  status.vault = VaultView{"/media/Films", "Films", 10, 20, true};
  status.addresses = {"192.168.1.4"};
  status.problem = "Sharing stopped.";
  status.profiles.push_back({"p", "Ann", 7, false, 1, 2, {{"Phone", true, 3}}});
  status.conversion.measured = Measured{"the processor", 2, 1.5, 100, 2};
  status.conversion.byHand = 3;
  status.conversion.limit = 3;
  // The text expected further down closes the object after "device", "file" and "since", so the
  // leading 1, the "key" string and the pointer must stay out of what the page is given.
  status.conversion.active.push_back({1, "Phone", "a.mkv", "key", 99, nullptr});
  auto text = write_host_status(status);
  // Five values were given for the vault; "unwatchedFolders" comes from its default. Searching for
  // a part of the text keeps this test apart from fields it does not set.
  EXPECT_NE(text.find(R"("vault":{"path":"/media/Films","name":"Films","free":10,"total":20,"available":true,"unwatchedFolders":0})"), std::string::npos);
  EXPECT_NE(text.find(R"("addresses":["192.168.1.4"])"), std::string::npos);
  EXPECT_NE(text.find(R"("problem":"Sharing stopped.")"), std::string::npos);
  EXPECT_NE(text.find(R"("profiles":[{"id":"p","name":"Ann","color":7,"hasPin":false,"createdAt":1,"lastUsed":2,)"
                      R"("devices":[{"name":"Phone","remembered":true,"lastUsed":3}]}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("measured":{"by":"the processor","atOnce":2,"speed":1.5,"at":100,"settings":2},)"
                      R"("measuring":false,"byHand":3,"limit":3,"active":[{"device":"Phone","file":"a.mkv","since":99}])"),
            std::string::npos);

  // The two rates at the end are chosen for their writing: zero keeps its fraction as 0.0, and
  // infinity, which JSON cannot express, becomes null.
  DeviceView device{"h", "Phone", 1, 2, true, true, 1, 5, 6, 0.0, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(write_device_views({device}),
            R"([{"id":"h","name":"Phone","pairedAt":1,"lastSeen":2,"writable":true,"online":true,"connections":1,)"
            R"("sent":5,"received":6,"sendRate":0.0,"receiveRate":null}])");
  EXPECT_EQ(write_device_views({}), "[]");
  // The PIN travels as a string, so the leading zero of 012345 survives, and a request without one
  // has null rather than an empty string.
  EXPECT_EQ(write_pairing_views({{"r", "Phone", std::nullopt, 179}, {"s", "Tab", "012345", 0}}),
            R"([{"id":"r","deviceName":"Phone","pin":null,"secondsLeft":179},)"
            R"({"id":"s","deviceName":"Tab","pin":"012345","secondsLeft":0}])");
  // The drive's name ends in a parenthesis followed by a quote, which would close a plain raw
  // string early; the x in the delimiter prevents that.
  EXPECT_EQ(write_drive_views({{"/media/u/Backup", "Backup (/media/u/Backup)", "Backup", "removable", 1, 2, true}}),
            R"x([{"path":"/media/u/Backup","name":"Backup (/media/u/Backup)","label":"Backup","kind":"removable",)x"
            R"x("free":1,"total":2,"ready":true}])x");
  EXPECT_EQ(write_command_error({"denied", "no"}), R"({"kind":"denied","message":"no"})");
}

TEST(DashboardRecords, SectionsArgument) {
  // Turns the outcome into one string: the fault's message, or a digit for each section in the
  // order movies, series, videos, music, photos. "01101" thus means that movies and music are off.
  auto flags = [](std::string_view value) -> std::string {
    auto read = read_sections_argument(value);
    if (!read) return read.error().message();
    std::string out;
    for (bool b : {read->movies, read->series, read->videos, read->music, read->photos}) out += b ? '1' : '0';
    return out;
  };
  EXPECT_EQ(flags("[false,true,true,false,true]"), "01101");
  // Sections not mentioned are on, in an array as in an object: one false turns off movies and
  // leaves the other four at 1.
  EXPECT_EQ(flags("[false]"), "01111");
  EXPECT_EQ(flags("[]"), "11111");
  EXPECT_EQ(flags("{}"), "11111");
  EXPECT_EQ(flags(R"({"movies":false,"extra":1})"), "01111");
  // The page is told the length without a place, and only once every element is a flag.
  EXPECT_EQ(flags("[true,true,true,true,true,true]"), "invalid length 6, expected fewer elements in array");
  // The sixth element is one too many, but its type is checked first, so the fault names the
  // number at character 27 and not the length.
  EXPECT_EQ(flags("[true,true,true,true,true,1]"), "invalid type: integer `1`, expected a boolean at line 1 column 27");
  EXPECT_EQ(flags("[1]"), "invalid type: integer `1`, expected a boolean at line 1 column 2");
  EXPECT_EQ(flags(R"({"music":"no"})"), R"(invalid type: string "no", expected a boolean at line 1 column 13)");
  // Null is refused here although an empty object or array is accepted, so a page that means "all
  // defaults" has to send one of those.
  EXPECT_EQ(flags("null"), "invalid type: null, expected struct Sections at line 1 column 4");
  EXPECT_EQ(flags("true"), "invalid type: boolean `true`, expected struct Sections at line 1 column 4");
}

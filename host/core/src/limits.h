#pragma once
// Every bound on what a device, or a stranger on the network, can make the host hold or do, each with
// why it has its value: the whole budget read in one place. The code reads them from here; the bounds
// of the lower modules (the wire format's body and share path, the JSON reader's depth) live with the
// module they belong to, and are named here.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "pellix/json/reader.h"
#include "pellix/net/framing.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

// ---- Frames, bodies and paths ----

// One request body: the protocol's own limit, 64 MiB (a 16 MiB chunk and its header fit many times).
using net::max_request_body_bytes;
// The longest share path a device may name, refused as "too long" past it: the protocol's own.
using net::max_share_path_bytes;
// Arrays and objects nested within what a device sends, as far as the host reads them: a request or a
// stored record is a few levels deep, and the reader needs no stack to refuse more.
inline constexpr int max_json_depth = json::Reader::max_depth;
// Request bodies being read by connections that have not signed in share this much memory: one
// device's largest frame fits, a crowd's cannot grow the host by more.
inline constexpr std::size_t unsigned_body_bytes = std::size_t{128} << 20;
// Before sign-in a connection's body buffer keeps no more than this once its request is done.
inline constexpr std::size_t unsigned_kept_body_bytes = std::size_t{64} << 10;
// Before sign-in each connection reads this much of a body as its own, outside the shared room: any
// greeting, pairing request or sign-in a device sends fits, so strangers holding the room never hold
// up a device that signs in.
inline constexpr std::size_t unsigned_own_body_bytes = std::size_t{64} << 10;
// Past its own bytes a body takes the shared room this much at a time, just before the bytes are
// read: a stranger holds the room only with bytes it sent, and at most this much more.
inline constexpr std::size_t unsigned_room_piece_bytes = std::size_t{64} << 10;

// ---- Connections ----

// A peer that connects and never finishes its handshake would hold a task and a descriptor forever;
// so would one that starts a frame and never ends it, or one that never signs in (a device waiting
// for its user to type a PIN pairs well within that).
inline constexpr std::chrono::seconds handshake_time_limit{30};
inline constexpr std::chrono::seconds frame_time_limit{30};
inline constexpr std::chrono::minutes idle_time_limit{5};
// After sign-in, a frame whose bytes stop coming for this long ends the connection: large chunks on a
// slow link take long, but they keep coming. So does a Read or ReadBatch reply whose device takes
// none of its bytes for as long (a converted stream is exempt: a paused player keeps it).
inline constexpr std::chrono::seconds stall_time_limit{60};
// Connections held at once from one address: a household device opens a handful, a busy one a few
// dozen.
inline constexpr std::size_t connections_per_address = 64;
// Connections held at once in all, whatever the open-file limit allows: a household's devices use a
// few dozen, and each idle connection costs about 75 KiB of TLS state and buffers.
inline constexpr std::size_t most_connections = 2048;
// Connections that have not signed in hold at most this share of the places, and this many from one
// address: a device opens a few while it pairs, and a dozen addresses cannot take the share.
inline constexpr std::size_t unsigned_share_divisor = 4;
inline constexpr std::size_t unsigned_connections_per_address = 8;
// Places a signed-in device keeps for sure, however many addresses it comes from: a busy device
// moving many files at once uses a few dozen. Its connections past these are let go, oldest first,
// when another device or a stranger needs the place, so the rest of the household always finds room.
inline constexpr std::size_t connections_per_device = 128;
// While a long reply goes out, how often the host looks whether its device has gone (shut its side or
// reset the connection): a device that drops a reply part-way holds its connection no longer.
inline constexpr std::chrono::milliseconds reply_device_look_interval{250};
// How long a connection may wait for its next request before the memory it keeps for requests goes
// back to the system.
inline constexpr std::chrono::seconds buffer_release_time{2};
// Once no transfer has ended for this long the heap's freed pages go back to the system: after what
// connections and batches keep for the next request has gone too.
inline constexpr std::chrono::seconds freed_memory_quiet_time{5};
// A household host is rarely quiet that long: while transfers go on, a burst's freed pages go back
// all the same once the heap holds this much more free than the least it held since they last went
// back, and at most this often, since pages handed back cost a fault each when they are used again.
inline constexpr std::uint64_t freed_memory_busy_bytes = std::uint64_t{32} << 20;
inline constexpr std::chrono::seconds freed_memory_busy_interval{10};
// How often at most the heap's free bytes are counted, each of its arenas locked in turn meanwhile.
inline constexpr std::chrono::seconds freed_memory_look_interval{1};
// Blocks of this size and more come from the system and go back to it as they are freed, and each
// heap of the allocator keeps no more than this much free at its end, whatever the largest block a
// burst freed: otherwise each thread that carried a compressed batch keeps up to 64 MiB for good. The
// transfers keep their own large buffers for the next request (reply rooms, compressors).
inline constexpr std::size_t allocator_own_block_bytes = std::size_t{1} << 20;
inline constexpr std::size_t allocator_kept_free_bytes = std::size_t{4} << 20;

// ---- Pairing and PIN proofs ----

// Pairing requests waiting for the user at once: more than a household pairs in one sitting.
inline constexpr std::size_t max_pending_pairings = 8;
// One address cannot fill the host-wide limit and shut pairing for the rest of the household.
inline constexpr std::size_t pending_pairings_per_address = 2;
// A proof needs 64 hex digits; keeping one more character is enough to tell a longer nonce from it.
inline constexpr std::size_t kept_client_nonce_chars = 65;
// A request the user never confirms goes after three minutes, giving its place back.
inline constexpr auto pairing_life = std::chrono::seconds(180);
// Wrong proofs one request may take: the 5th removes it, so a six-digit PIN cannot be walked through.
inline constexpr std::uint32_t wrong_pins_allowed = 4;
// A device's name as it is kept and shown: long enough for any real one.
inline constexpr std::size_t max_device_name_chars = 64;
// Per remote address: after this many wrong proofs within the window, that address's new pairing
// requests are refused until the window has passed, so PINs cannot be guessed by opening request
// after request, and one guesser cannot shut pairing for the rest of the household.
inline constexpr std::size_t wrong_proof_budget = 20;
inline constexpr auto wrong_proof_window = std::chrono::minutes(10);
// Addresses remembered at once; a new one then takes the place of the address whose last wrong proof
// is oldest among those not paused. A paused address is never forgotten before its pause ends: once
// every place holds one, further addresses share one overflow entry and its budget.
inline constexpr std::size_t wrong_proof_sources = 256;
// PIN proofs (a full PBKDF2 run each) are checked on threads of their own, at most this many at a
// time, with a short queue: guesses cannot slow paired devices' requests or pile up.
inline constexpr std::size_t proof_check_threads = 2;
inline constexpr std::size_t proof_checks_at_once = 8;  // running and waiting

// ---- Profiles, progress and stars ----

// Profiles a device may create: more than a household has, few enough for every list to stay short.
inline constexpr std::size_t max_profiles = 24;
inline constexpr std::size_t max_profile_name_chars = 32;
// The record of who made each profile holds an id and a device key (at most 64 hex digits) for each of
// them: a file past this is not one the host wrote.
inline constexpr std::size_t profile_makers_file_bytes = std::size_t{64} << 10;
// Wrong profile PINs before the profile locks, and the longest the doubling lock lasts.
inline constexpr std::uint32_t pin_failures_before_lock = 5;
inline constexpr std::int64_t longest_lock_seconds = 900;
// Watch positions kept per viewer, and viewers kept: the oldest go first, so a device cannot grow the
// progress store without bound.
inline constexpr std::size_t max_positions_per_viewer = 2000;
inline constexpr std::size_t max_viewers = 64;
// Stars kept per viewer.
inline constexpr std::size_t max_stars = 5000;
// What the two stores hold is bounded by these counts, by the longest share path (a path longer than
// that being refused as every kind refuses it) and by their bytes as written.
// Each store is written whole at every change, so its bytes are what a household PC writes, flushes
// and renames well under a second even on a slow disk (a USB hard drive's 30 MB/s): 4 MiB, where the
// counts alone would let either grow to about 1 GiB. Past it the party holding most gives up first: a
// device together with the profiles it created is one party (`entries` another), so no device gains
// room by making profiles, and a party holding no more than an even share is never cut while another
// holds more; within a party the viewer holding most gives up its oldest positions first, never the
// report just stored. A file past it is cut the same way as it loads.
inline constexpr std::uint64_t progress_store_bytes = std::uint64_t{4} << 20;
// A star holds its path, its name and its kind as written, and this much beside them. A list keeps
// its first stars that fit, as it keeps its first 5000; past the store's bytes (the same reason as
// above) the party holding most gives up first, as above, its list holding most its last stars first.
// One list alone may fill the store.
inline constexpr std::size_t star_fixed_bytes = 32;
inline constexpr std::uint64_t stars_store_bytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t stars_list_bytes = stars_store_bytes;

// The record of which drive the vault is: one path (at most 4096 bytes, each written as at most six)
// and a few numbers. A longer file is no such record, and no more of it than this is read at start.
inline constexpr std::size_t vault_drive_file_bytes = 64 * 1024;

// ---- Reads, uploads and archives ----

// The most one Read answers; a device reads larger files in several requests.
inline constexpr std::uint64_t read_limit = 16'777'216;
// What a Read reply holds while it goes out: two 4 MiB pieces (one read from the disk while the other
// is sent) and 2 MiB of records sealed for the socket. Its connection keeps it for the next Read
// until it goes quiet.
inline constexpr std::uint64_t read_reply_bytes = std::uint64_t{10} << 20;
// Read replies held at once share this much, host-wide: 32 at full speed, a household's devices
// reading several files each; a crowd of slow or stalled readers waits for room instead of growing
// the host past it.
inline constexpr std::uint64_t read_reply_memory = 32 * read_reply_bytes;
// A Read that has waited this long for room, kept from it only by the room being full, ends the reply
// held longest of the device that holds most, when that device holds more than the Read's own (its
// connection is reset), and asks again after each such wait until it is served. A reply cannot give
// back the records it has sealed for its socket, so without this a few devices reading slowly on many
// connections (a 16 MiB Read taken 128 KiB every 20 s lasts 43 minutes, never stalled) would hold the
// room from the rest of the household for as long as their replies last; most replies at a household
// link's pace end within the wait by themselves. Of at most read_limit bytes each, the reply that has
// lasted longest is the slowest.
inline constexpr std::chrono::milliseconds read_room_patience{1000};
// One device holds at most three quarters of a host-wide room (the Read replies', the archives'),
// even alone: 24 replies at once are more than one device's link can keep busy, and the 8 left start
// at once the Reads of the rest of the household, whatever that device does with its connections.
// While another device waits, each device holds no more than an even share, the room over the
// devices that hold or wait: the share that lets every device read at the pace of the others, where a
// share by connections would hand the room to the device that opens most. A device holding nothing
// may always take what is free, so a batch larger than its share is still served.
inline constexpr std::uint64_t room_kept_for_others_divisor = 4;
constexpr std::uint64_t most_for_one_device(std::uint64_t room) { return room - room / room_kept_for_others_divisor; }
// The uploads one device may keep begun and unfinished at once.
inline constexpr std::size_t uploads_per_device = 64;
// Once a device has that many and begins another, its upload whose temporary file has gone unwritten
// longest is aborted to make room, when that is at least this long ago: longer than a stalled frame
// (stall_time_limit) and a reconnect take, so an upload whose device is only slow or coming back on
// a new connection keeps its place; short enough that a device whose app lost its ids uploads again
// within minutes instead of waiting a day for the leftover sweep.
inline constexpr std::chrono::minutes abandoned_upload_idle{5};
// A batch archive's names, files and failure texts, as the archive's format bounds them.
inline constexpr std::size_t archive_name_limit = 4096;
inline constexpr std::uint64_t archive_file_limit = 67'108'864;
inline constexpr std::size_t archive_message_limit = 65'535;
// Of the body before compression; a device repeating one large path must not exhaust the host.
inline constexpr std::uint64_t archive_total_limit = 268'435'456;
// A batch's readers open and read its files ahead of its writer, at most this many entries and bytes
// read and not yet written: enough to keep a drive busy, little beside the stream.
inline constexpr std::size_t archive_read_ahead_entries = 1024;
inline constexpr std::uint64_t archive_read_ahead_bytes = 32u << 20;
// A batch leaves its compressor and its stream's buffer for the next one, and they go back to the
// system once no batch has come for this long: memory touched for the first time costs far more than
// memory in use, and a compressor's window is large.
inline constexpr std::chrono::seconds archive_keep_time{2};
inline constexpr std::size_t archive_kept_buffer_limit = 64u << 20;
static_assert(freed_memory_quiet_time > archive_keep_time && freed_memory_quiet_time > buffer_release_time,
              "what a transfer keeps for the next one is freed before the freed pages go back");
// Archives being built or waiting for their device hold together at most this much memory: a batch
// at the total limit fits whole with its build's working memory, compressed at the highest level
// (about 630 MiB), beside smaller ones, and a crowd of slow readers cannot grow the host past it.
inline constexpr std::uint64_t archive_memory_budget = std::uint64_t{768} << 20;
// While a batch is built, beside its stream: the files read ahead and the one being copied in.
inline constexpr std::uint64_t archive_build_bytes = std::uint64_t{96} << 20;
static_assert(archive_read_ahead_bytes + archive_file_limit <= archive_build_bytes,
              "a batch's build holds its read-ahead and the largest file beside its stream");
// A compressor's resident memory at each level with the stream's settings (long-distance matching,
// its four threads, 8 MiB jobs), as measured on it alone for 1 to 256 MiB of random bytes and of text,
// with a few MiB to spare: its tables and threads, then up to twice what it was given (its copy of the
// input and its jobs' output), never more than it allocates in all. The tables are most of what sets
// the levels apart, so a batch at level 1 is charged what level 1 holds, not what level 9 does.
// bench/archive_memory_bench.cpp holds whole builds against their charges.
inline constexpr std::uint64_t archive_compressor_tables_mib[9] = {10, 10, 10, 12, 14, 14, 22, 22, 44};
inline constexpr std::uint64_t archive_compressor_most_mib[9] = {240, 240, 240, 248, 248, 248, 256, 256, 280};
// What a compressor at `level` (1 to 9) holds once it has been given `given` bytes.
constexpr std::uint64_t archive_compressor_charge(std::uint8_t level, std::uint64_t given) {
  const std::uint64_t most = archive_compressor_most_mib[level - 1] << 20;
  return std::min((archive_compressor_tables_mib[level - 1] << 20) + 2 * std::min(given, most), most);
}
// What a batch's files may grow by between the sizing of its stream and its build.
inline constexpr std::uint64_t archive_size_slack = std::uint64_t{1} << 20;
static_assert(archive_total_limit + archive_size_slack + archive_build_bytes +
                      archive_compressor_charge(9, archive_total_limit) + 4096 <=
                  archive_memory_budget,
              "a batch at the total limit must fit an idle host's archive budget");
// A batch that finds no room waits this long for archives held by others to be read, then hears that
// the host is busy: long enough for a full batch to reach a device on a household link, short enough
// that the device hears why.
inline constexpr std::chrono::seconds archive_room_wait{5};
// Long jobs that devices start (archives) run on a pool of their own, a share of the processors and
// at least two threads, so that however many there are, short file jobs and the dashboard find a
// thread of the blocking pool at once.
inline constexpr std::size_t long_job_share_divisor = 2;
inline constexpr std::size_t long_job_threads_least = 2;
// Links followed while a share path is resolved beneath the vault, as many as the drive's own
// resolution follows before it gives up: a loop of links ends as it would there.
inline constexpr int most_links_followed = 40;

// ---- Conversions ----

// Conversions the user may allow at once: more than a household watches, few enough that each keeps
// real time on a strong PC.
inline constexpr std::uint32_t max_conversion_limit = 12;
// Conversions at once the measurement tries: it stops earlier at the first count this computer cannot
// keep at real time, and more than this are seldom kept up on a household PC.
inline constexpr std::uint32_t most_conversions_measured = 6;

// ---- The change feed, pictures and the log ----

// Changes a vault's broadcast holds for a device that reads slowly; one that falls further behind is
// told to resynchronise instead.
inline constexpr std::size_t change_capacity = 256;
// A batch with more paths than this is sent as one "resynchronise".
inline constexpr std::size_t change_batch_limit = 64;
// A device sending more than this while its feed runs is not waiting for the feed: the feed and the
// connection end rather than keep it.
inline constexpr std::size_t feed_kept_bytes = 64 * 1024;
// Thumbnails made at once, host-wide: each decodes a picture or runs a video's frame grab.
inline constexpr std::size_t thumbnails_at_once = 2;
// Decoded pixels of one picture: a small file cannot make the host decode a huge canvas.
inline constexpr std::uint64_t decode_limit = 536870912;  // 512 MiB
// How long one picture's decoding may run before it is given up as one that cannot be made: a photo
// at the decoding cap (about 170 megapixels) is read in 2 to 6 s on a slow household PC, while a
// damaged file (a good start and then gigabytes of zeros) keeps a reader going for minutes and, with
// it, one of the few picture permits.
inline constexpr std::chrono::seconds picture_decode_time{10};
// How long a video's frame grab may run, all its seek points together, before it is given up as a
// picture that cannot be made: a healthy video gives its frames in a second or two even on a slow PC,
// while a damaged one (a good start and then gigabytes of zeros) keeps the player reading each seek
// point until its time is up, and with it one of the few picture permits.
inline constexpr std::chrono::seconds video_frame_time{15};
// Of those permits, this many are kept for a device that holds none: however many pictures one device
// asks for, damaged ones included, another device's picture starts at once.
inline constexpr std::size_t thumbnail_permits_kept = 1;
static_assert(thumbnail_permits_kept < thumbnails_at_once, "a device alone still has a permit");
// Pictures that could not be made are remembered by their file and edge, so a damaged file asked again
// and again costs its decode once until it changes: this many, the oldest forgotten first (a few
// hundred KiB), more than a household's damaged files.
inline constexpr std::size_t remembered_thumbnail_failures = 4096;
// The largest WebP or GIF file that is decoded, and the largest photo handed to the player when the
// decoders could not read it: these readers hold the whole file in memory, so this is what one such
// picture may take beyond its pixels (two at once: 256 MiB). A lossless WebP of a 50-megapixel photo
// or a long animated GIF stays under it; from 4 GiB the picture library's buffer length would wrap.
inline constexpr std::uint64_t picture_read_whole_bytes = 128ull << 20;
// Posters fetched at once, how long one request to the poster and search services may take, and the
// most of their answers the host reads: a poster is a few hundred KiB, a search answer a few KiB.
inline constexpr std::size_t poster_fetches_at_once = 4;
inline constexpr std::chrono::seconds artwork_request_timeout{10};
inline constexpr std::uint64_t poster_body_limit = 20u << 20;  // 20 MiB
inline constexpr std::uint64_t search_body_limit = 4u << 20;   // 4 MiB, for either search answer
// A full scan looks into at most this many folders and for at most this long, and keeps this many
// subtitle files: a household library has a few thousand, and a drive of other things cannot keep the
// scan going or fill the host.
inline constexpr std::uint64_t scan_folder_limit = 40000;
inline constexpr std::chrono::seconds scan_time_limit{90};
inline constexpr std::size_t subtitle_file_limit = 20000;
// Of any text a device sent, at most this many bytes are logged, so that what it sends can neither
// flood the log nor push earlier lines out.
inline constexpr std::size_t logged_text_bytes = 512;

}  // namespace pellix::host

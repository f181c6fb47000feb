#pragma once
// The right to write a reply's bytes to a device's socket from jobs of the blocking pool. Only the
// connection's stream hands one out (DeviceStream::lease_for_reply), one at a time, and takes it back
// (DeviceStream::take_back, on the connection's strand); while it is out, the stream's own reads and
// writes fail at once, so the socket and the TLS engine have one user at a time. A lease is moved,
// never copied: a job that has it hands it back with its result. Shutting the socket stays allowed
// meanwhile, since that is how a reply to a device that stalled or left is ended.
//
// A lease that ends without being taken back (dropped by a job that threw, or moved over) goes back to
// its stream all the same. Records it sealed that never reached the socket cannot be sent from where
// it ends, and the device could read nothing after them: the stream is shut then, and its writes fail.
//
// Records are sealed by the engine into the lease's room, not into the engine's own buffer, a room
// at a time, and the sealing thread itself hands each roomful to the socket in one write: one write
// per roomful instead of per record, and no other thread that a connection's bytes wait for, which
// on a busy machine would leave them waiting for its turn. What a full socket would not take yet
// stays in the room until take_back sends it on the strand.

#include <chrono>
#include <cstddef>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

#include "pellix/host/server/stream.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

class DeviceStream::ReplyLease {
public:
  // None: the lease of no socket, for a place one is moved into. Sealing on it fails.
  ReplyLease() = default;
  ReplyLease(LeaseKey, DeviceStream& stream, std::span<std::uint8_t> room) : stream_(&stream), backlog_{room} {}
  ReplyLease(ReplyLease&& other) noexcept;
  // The lease this held ends first, as if it were dropped.
  ReplyLease& operator=(ReplyLease&& other) noexcept;
  ReplyLease(const ReplyLease&) = delete;
  ReplyLease& operator=(const ReplyLease&) = delete;
  ~ReplyLease() { end(); }

  explicit operator bool() const { return stream_ != nullptr; }

  struct Sent {
    enum class Stop {
      done,     // every byte given is in records, and they are in the socket (seal_only: as many as
                // the room holds are in it)
      full,     // the socket stayed full longer than the patience given; the room waits for take_back
      refused,  // the engine would not seal the rest (it waits for the peer): it goes the stream's
                // own way once the lease is back
      failed,   // the socket failed, or this is the lease of no socket
    };
    std::size_t taken = 0;  // bytes now in records
    Stop stop = Stop::done;
    std::error_code ec;  // why it failed
  };

  // Seals `bytes` behind what the room holds and sends the records, waiting for room in the socket
  // at most `patience` at a time; a full socket wakes the sealing thread directly, so no roomful
  // waits for a runtime thread. It ends with the room empty unless it stopped full or failed.
  Sent seal_and_send(net::ByteView bytes, std::chrono::milliseconds patience);
  // Seals records into the room while it holds one more, and sends none of them yet.
  Sent seal_only(net::ByteView bytes);

  // For take_back: on the connection's strand, the room to the socket in order, however long a full
  // socket takes, and then the lease ends.
  asio::awaitable<std::error_code> come_back(LeaseKey, DeviceStream& stream);

private:
  // Records sealed and not yet taken by the socket, in [from, to) of the room.
  struct Backlog {
    std::span<std::uint8_t> room;
    std::size_t from = 0;
    std::size_t to = 0;
    bool empty() const { return from == to; }
  };

  // Back to the stream, from whatever thread holds the lease; shut first when sealed records are left.
  void end() noexcept;

  DeviceStream* stream_ = nullptr;  // none once moved from, taken back or ended
  Backlog backlog_;
};

}  // namespace pellix::host

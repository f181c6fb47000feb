#pragma once
// The thumbnails being made and those that could not be, by a key that names the file itself and the
// edge: requests for one picture at once share its making, and a picture that could not be made is
// answered at once until its file changes (a changed file has another key), so a damaged file asked
// again and again, by any spelling of its path, costs its decode once. What is remembered is bounded
// (`remembered_thumbnail_failures`), the oldest forgotten first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "pellix/host/core/errors.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/sync.h"
#include "pellix/host/core/watch_channel.h"

namespace pellix::host {

class ThumbnailWork {
public:
  // A picture's answer as its maker handed it over.
  using Answer = std::expected<std::string, HostError>;
  // None: the maker went without an answer (its task ended first); a waiter then makes it itself.
  using Outcome = std::shared_ptr<const Answer>;

  // The making of one picture, held by the one request that makes it.
  class Making {
  public:
    Making(Making&& other) noexcept;
    Making& operator=(Making&&) = delete;
    // Without an answer the waiters are woken all the same, to make the picture themselves.
    ~Making();

    // Hands `answer` to every request waiting for this picture; `failed`: it could not be made, which
    // is remembered.
    void finish(const Answer& answer, bool failed);

  private:
    friend class ThumbnailWork;
    Making(ThumbnailWork* work, std::string key, std::shared_ptr<Watch<Outcome>> outcome);
    ThumbnailWork* work_;
    std::string key_;
    std::shared_ptr<Watch<Outcome>> outcome_;
  };
  // The wait of a request for a picture that another request is making.
  struct Waiting {
    Watch<Outcome>::Receiver receiver;
  };

  explicit ThumbnailWork(std::size_t most_remembered = remembered_thumbnail_failures);
  ThumbnailWork(const ThumbnailWork&) = delete;
  ThumbnailWork& operator=(const ThumbnailWork&) = delete;

  // Whether the picture of `key` could not be made when it was last tried.
  bool failed_before(const std::string& key);
  // This request's turn to make the picture of `key`, or its wait for the request making it.
  std::variant<Making, Waiting> take(const std::string& key);
  // How many requests wait for a picture another is making: lets a test know they have come.
  std::size_t waiting();

private:
  void remember_failure(const std::string& key);
  void end(const std::string& key);

  const std::size_t most_remembered_;
  std::mutex mutex_;
  std::list<std::string> failures_;  // guarded by mutex_, oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> failed_;  // guarded by mutex_
  struct Made {
    std::shared_ptr<Watch<Outcome>> outcome;
    std::size_t waiting = 0;
  };
  std::unordered_map<std::string, Made> making_;  // guarded by mutex_
  std::size_t waiting_ = 0;                        // guarded by mutex_
};

}  // namespace pellix::host

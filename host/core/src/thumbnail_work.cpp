/*
 * Lets one request make a picture while others with the same key wait for its outcome. take()
 * either registers the key in making_ and returns a Making, or subscribes to the one registered
 * there; the Making later removes the entry and sends the outcome, through finish() or its
 * destructor. One mutex guards the shared maps, list and counter, and it is released before the
 * outcome is sent.
 */
#include "pellix/host/core/thumbnail_work.h"

#include <utility>

namespace pellix::host {

ThumbnailWork::Making::Making(ThumbnailWork* work, std::string key, std::shared_ptr<Watch<Outcome>> outcome)
    : work_(work), key_(std::move(key)), outcome_(std::move(outcome)) {}

// Nulling the source's work_ keeps its destructor from ending the entry and waking the waiters
// early.
ThumbnailWork::Making::Making(Making&& other) noexcept
    : work_(std::exchange(other.work_, nullptr)), key_(std::move(other.key_)), outcome_(std::move(other.outcome_)) {}

ThumbnailWork::Making::~Making() {
  if (!work_) return;
  work_->end(key_);
  outcome_->send(nullptr);
}

void ThumbnailWork::Making::finish(const Answer& answer, bool failed) {
  if (!work_) return;
  // Each call takes the lock separately; the other order would leave a moment with neither making
  // nor failure to be found.
  if (failed) work_->remember_failure(key_);
  // Ended before the answer is sent: a request coming now finds the failure or the cache file, or
  // makes the picture again when neither was kept.
  std::exchange(work_, nullptr)->end(key_);
  outcome_->send(std::make_shared<const Answer>(answer));
}

ThumbnailWork::ThumbnailWork(std::size_t most_remembered) : most_remembered_(most_remembered) {}

bool ThumbnailWork::failed_before(const std::string& key) {
  std::lock_guard lock(mutex_);
  return failed_.contains(key);
}

std::variant<ThumbnailWork::Making, ThumbnailWork::Waiting> ThumbnailWork::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = making_.find(key); it != making_.end()) {
    ++it->second.waiting;
    ++waiting_;
    return Waiting{it->second.outcome->subscribe()};
  }
  auto outcome = std::make_shared<Watch<Outcome>>();
  making_.emplace(key, Made{outcome});
  return Making(this, key, std::move(outcome));
}

std::size_t ThumbnailWork::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ThumbnailWork::remember_failure(const std::string& key) {
  if (most_remembered_ == 0) return;
  std::lock_guard lock(mutex_);
  if (auto it = failed_.find(key); it != failed_.end()) {
    // Splicing moves the node to the newest end and keeps the iterator in failed_ valid.
    failures_.splice(failures_.end(), failures_, it->second);
    return;
  }
  while (failures_.size() >= most_remembered_) {
    // The map entry goes first, since front() is gone after the pop. With a limit of 2, adding c
    // to a, b forgets a.
    failed_.erase(failures_.front());
    failures_.pop_front();
  }
  failures_.push_back(key);
  failed_.emplace(key, std::prev(failures_.end()));
}

void ThumbnailWork::end(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = making_.find(key); it != making_.end()) {
    waiting_ -= it->second.waiting;
    making_.erase(it);
  }
}

}  // namespace pellix::host

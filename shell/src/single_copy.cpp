#include "pellix/shell/single_copy.h"

#include <pthread.h>

#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "pellix/shell/ending.h"
#include "pellix/shell/tray.h"

namespace pellix::shell {

namespace {

// Never destroyed: the process ends without tearing down, and the lock must last until it does.
platform::InstanceLock*& kept_lock() {
  static platform::InstanceLock* lock = nullptr;
  return lock;
}

}  // namespace

void keep_instance_lock(platform::InstanceLock lock) {
  if (!kept_lock()) kept_lock() = new platform::InstanceLock(std::move(lock));
}

void answer_later_starts(const desktop::AppHandle& app) {
  platform::InstanceLock* lock = kept_lock();
  if (!lock) return;
  std::thread([lock, app] {
    pthread_setname_np(pthread_self(), "pellix-starts");
    while (auto request = lock->wait_for_request()) {
      if (request->asked() == platform::LaterStart::Quit) {
        // The later start waits for the process to end, not for an answer.
        end_program(app, "asked to quit by a later start");
        continue;
      }
      // Answered once the window is shown: a main thread that is stuck leaves the later start to say so.
      auto shown = std::make_shared<platform::LaterStartRequest>(std::move(*request));
      if (!app.post([app, shown] {
            show_main_window(app);
            shown->answer();
          })) {
        return;
      }
    }
  }).detach();
}

}  // namespace pellix::shell

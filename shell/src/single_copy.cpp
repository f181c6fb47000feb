#include "pellix/shell/single_copy.h"

#include <pthread.h>

#include <thread>

#include <spdlog/spdlog.h>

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
    while (auto asked = lock->wait_for_request()) {
      bool quit = *asked == platform::LaterStart::Quit;
      // The same way out as the tray's quit item.
      if (!app.post([app, quit] {
            if (quit) {
              spdlog::info("asked to quit by a later start");
              on_menu_event(app, "quit");
            } else {
              show_main_window(app);
            }
          })) {
        return;
      }
    }
  }).detach();
}

}  // namespace pellix::shell

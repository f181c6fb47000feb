// The host core's side of the shell. Until the host core is part of the build, the host is an
// empty one: no settings are read and sharing does not start.
#include "pellix/shell/host_link.h"

#include <cstdlib>

#include "pellix/shell/app_state.h"
#include "pellix/shell/args.h"

namespace pellix::shell {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path config_path() {
  std::filesystem::path base;
  if (auto appdata = env_path("APPDATA")) {
    base = *appdata;
  } else if (auto xdg = env_path("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = env_path("HOME")) {
    base = *home / ".config";
  } else {
    base = ".";
  }
  return base / "Pellix" / "host.json";
}

std::expected<HostHandle, std::string> load_and_start_host(const std::filesystem::path& config_file,
                                                           const std::optional<std::filesystem::path>&) {
  return HostHandle{nullptr, config_file};
}

void start_sharing(AppState&) {}

asio::awaitable<std::string> status_json(std::shared_ptr<AppState> state) {
  bool serving = state && state->serving->load();
  std::optional<std::string> problem = state ? state->problem->get() : std::nullopt;
  co_return std::string("{\"hostId\":\"\",\"hostName\":\"\",\"port\":7742,\"requirePin\":true,\"startWithWindows\":false,"
                        "\"vault\":null,\"addresses\":[],\"deviceCount\":0,\"library\":{\"enabled\":false,\"scanning\":false,"
                        "\"films\":0,\"series\":0,\"uncertain\":0,\"withArt\":0,\"posters\":false,\"hasKey\":false,"
                        "\"scannedAt\":0,\"videos\":0,\"music\":0,\"photos\":0},\"profiles\":[],\"sections\":{\"movies\":true,"
                        "\"series\":true,\"videos\":true,\"music\":true,\"photos\":true},\"serving\":") +
      (serving ? "true" : "false") + ",\"problem\":" + (problem ? json_string(*problem) : "null") +
      ",\"conversion\":{\"enabled\":true,\"available\":false,\"detected\":false,\"measured\":null,\"measuring\":false,"
      "\"byHand\":null,\"limit\":1,\"active\":[]}}";
}

}  // namespace pellix::shell

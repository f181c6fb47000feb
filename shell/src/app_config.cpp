/*
 * Builds the fixed description of the desktop application: its identity, its single main window,
 * its icon and the handler that serves its embedded pages. Beside it stand the build line and the
 * list of addresses for the opener.
 */
#include "pellix/shell/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "pellix/catalog/catalog.h"
#include "pellix/shell/assets.h"
#include "pellix/shell/build_stamp.h"
#include "pellix/shell/icon.h"

namespace pellix::shell {

std::string build_text() {
  // A catalog of any kind other than Full is reported as "short".
  const char* kind = catalog::embedded_catalog_kind() == catalog::CatalogKind::Full ? "full" : "short";
  return fmt::format("{} \u00b7 built {} \u00b7 {} title catalog", build_commit, build_date, kind);
}

desktop::Image default_window_icon() {
  constexpr int size = 32;
  return {size, size, draw_program_icon(size)};
}

std::vector<std::string> opener_scope() {
  return {"https://pellix.app", "https://pellix.app/*", "https://github.com/pellix/pellix-host",
          "https://github.com/pellix/pellix-host/*"};
}

desktop::AppConfig application_config() {
  desktop::AppConfig config;
  config.product_name = std::string(app_product_name);
  config.identifier = std::string(app_identifier);
  config.version = std::string(app_version);
  config.scheme = std::string(url_scheme);
  desktop::WindowConfig window;
  window.label = std::string(main_window);
  window.title = std::string(app_product_name);
  window.url = "index.html";
  window.width = 1040;
  window.height = 740;
  window.min_width = 720;
  window.min_height = 520;
  window.resizable = true;
  window.decorations = false;
  window.visible = true;
  window.focus = true;
  window.background = {0x0b, 0x0b, 0x0c, 0xff};
  // The window is copied into the list here, so fields set on the local afterwards would not reach
  // the config.
  config.windows = {window};
  config.default_icon = default_window_icon();
  // The handler outlives this call inside the config, so it captures a pointer to the assets
  // themselves, which must live as long as it does.
  const EmbeddedAssets* assets = &embedded_assets();
  config.assets = [assets](std::string_view path) { return serve_asset(*assets, path); };
  return config;
}

}  // namespace pellix::shell

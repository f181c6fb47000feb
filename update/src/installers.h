#pragma once
// Which installers the running system can start. Only a Windows machine runs the published installer
// (an .exe started with "/P /UPDATE /R"); elsewhere a newer release is offered by its page alone,
// and nothing is downloaded or started.

namespace pellix::update {

enum class Installers { Windows, None };

#ifdef _WIN32
inline constexpr Installers installers_here = Installers::Windows;
#else
inline constexpr Installers installers_here = Installers::None;
#endif

}  // namespace pellix::update

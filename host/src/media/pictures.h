#pragma once
// The image library, started once for the process: loaders that are not meant for untrusted
// files are blocked and no operation is cached, since every picture is read once.

namespace pellix::host::media {

// False when the library could not be started; picture work then fails as unreadable.
bool vips_ready();

}  // namespace pellix::host::media

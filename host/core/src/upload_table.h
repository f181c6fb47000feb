#pragma once
// The table of open uploads, which the host state holds; the uploads themselves are the vault's.

#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "pellix/host/core/sync.h"
#include "pellix/net/protocol.h"

namespace pellix::host {

struct Upload;

struct UploadIdHash {
  std::size_t operator()(const net::UploadId& id) const {
    std::size_t h;
    std::memcpy(&h, id.data(), sizeof h);  // the ids are random
    return h;
  }
};

using Uploads = std::unordered_map<net::UploadId, std::shared_ptr<Upload>, UploadIdHash>;
using UploadTable = Guarded<Uploads>;

}  // namespace pellix::host

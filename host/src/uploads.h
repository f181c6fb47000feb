#pragma once
// The table of open uploads by upload id, behind "uploads lock"; uploads live between WriteBegin and
// WriteCommit or WriteAbort, independent of the connection.

#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_map>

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

}  // namespace pellix::host

// Every request body a device may send, read from arbitrary bytes as each record in turn.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellix/host/server/requests.h"
#include "round_trip.h"

using namespace pellix::host;

namespace {

// Compares the two members one by one, as the comparison that round_trip is given for this type;
// the other types go through their own ==.
bool same_progress(const ProgressRequest& a, const ProgressRequest& b) {
  return a.update == b.update && a.forget == b.forget;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view of the input bytes without a copy. They are not zero-terminated, so the length must
  // travel with them.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A text that one type refuses ends that call alone, after a check that the error has a message;
  // the next type still gets the same bytes.
  fuzz::round_trip<HelloRequest>(text);
  fuzz::round_trip<PairBeginRequest>(text);
  fuzz::round_trip<PairFinishRequest>(text);
  fuzz::round_trip<AuthRequest>(text);
  fuzz::round_trip<ListRequest>(text);
  fuzz::round_trip<StatRequest>(text);
  fuzz::round_trip<ReadRequest>(text);
  fuzz::round_trip<BatchRequest>(text);
  fuzz::round_trip<WriteBeginRequest>(text);
  fuzz::round_trip<WriteCommitRequest>(text);
  fuzz::round_trip<WriteAbortRequest>(text);
  fuzz::round_trip<MkdirRequest>(text);
  fuzz::round_trip<RenameRequest>(text);
  fuzz::round_trip<RemoveRequest>(text);
  fuzz::round_trip<CopyRequest>(text);
  fuzz::round_trip<WatchRequest>(text);
  fuzz::round_trip<LibraryRequest>(text);
  fuzz::round_trip<CollectionsRequest>(text);
  fuzz::round_trip<ArtRequest>(text);
  // The last argument says that whatever was read can be written, so a refused write aborts the
  // run.
  fuzz::round_trip<ProgressRequest>(text, same_progress, [](const ProgressRequest&) { return true; });
  fuzz::round_trip<ThumbnailRequest>(text);
  fuzz::round_trip<StarsRequest>(text);
  fuzz::round_trip<SubtitlesRequest>(text);
  fuzz::round_trip<ConvertRequest>(text);
  fuzz::round_trip<ProfileCreateRequest>(text);
  fuzz::round_trip<ProfileSignInRequest>(text);
  fuzz::round_trip<ProfileUseRequest>(text);
  fuzz::round_trip<ProfileSignOutRequest>(text);
  return 0;
}

/*
 * Makes the empty index that HostState's constructor puts in place.
 */
#include "pellix/host/media/subs.h"

namespace pellix::host::media {

std::shared_ptr<const SubtitleIndex> new_subtitles_store() { return std::make_shared<const SubtitleIndex>(); }

}  // namespace pellix::host::media

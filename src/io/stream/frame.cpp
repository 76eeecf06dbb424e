#include "io/stream/frame.h"

namespace quilix::io {

StreamItem::~StreamItem() {
  if (members.empty()) return;
  // Breadth-first: every item moved into `pending` gives up its own members
  // before it is destroyed, so no destructor below this one recurses.
  std::vector<StreamItem> pending = std::move(members);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].members.empty()) continue;
    std::vector<StreamItem> nested = std::move(pending[i].members);
    pending[i].members.clear();
    for (StreamItem& member : nested) pending.push_back(std::move(member));
  }
}

}  // namespace quilix::io
